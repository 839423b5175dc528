// The three catalogues of the state tree, keyed by primitive, effect or
// transformation key.

export interface PrimitiveFacade {
  key: string;
  displayName: string;
  iconKey: string;
}

// An effect, or the parameter a transformation carries.
export interface ParameterRow {
  slideableKey: string;
  displayName: string;
  length: number;
  componentNames: string[];
  defaultValues: number[];
  minValues: number[];
  maxValues: number[];
  iconKey: string;
}

export interface TransformationFacade {
  key: string;
  displayName: string;
  binary: boolean;
  flattenable: boolean;
  boundParameter: ParameterRow | null;
  iconKey: string;
}

export type PrimitivesCatalogue = Record<string, PrimitiveFacade>;
export type EffectsCatalogue = Record<string, ParameterRow>;
export type TransformationsCatalogue = Record<string, TransformationFacade>;
