// The collection's operations: keep a diagram as a new member, put an
// instrument on a voice (a member, or a complete instrument), delete a member.
import type { ConcreteInstrumentSpec, DiagramDescription } from "./descriptions";
import { post, type IoFault, type ResponseEnvelope } from "./envelope";
import type { CollectionMember } from "./tree";
import type { InstrumentType } from "./voices";

// The diagram's id is required but the member gets a new one.
export interface AddToCollectionRequest {
  diagram: DiagramDescription;
}
export interface PlaceCollectionItemRequest {
  collectionId: string;
  voiceIndex: number;
}
export interface DeleteCollectionItemRequest {
  id: string;
}
// A non-null id decides; without one, the instrument sent does.
export interface SetAsInstrumentRequest {
  id: string | null;
  instrumentType: InstrumentType;
  concreteInstrumentSpec: ConcreteInstrumentSpec | null;
  voiceIndex: number;
}

export const addToCollection = post<AddToCollectionRequest, ResponseEnvelope<"PROBLEM" | IoFault>>("/addToCollection");
export const placeCollectionItem = post<PlaceCollectionItemRequest, ResponseEnvelope<"NOT_FOUND" | IoFault>>(
  "/placeCollectionItem",
);
export const deleteCollectionItem = post<DeleteCollectionItemRequest, ResponseEnvelope<IoFault>>("/deleteCollectionItem");
export const setAsInstrument = post<SetAsInstrumentRequest, ResponseEnvelope<"PROBLEM" | IoFault>>("/setAsInstrument");

export const MEMBER_TYPE: Record<CollectionMember["type"], InstrumentType> = {
  Standard: "STANDARD",
  Sampler: "SAMPLER",
  OneShot: "ONE_SHOT",
};

export const MEMBER_KIND_WORDS: Record<CollectionMember["type"], string> = {
  Standard: "standard",
  Sampler: "sampler",
  OneShot: "one-shot",
};

// The instrument cache keeps a standard member under its id, the others under their cacheId.
export function cacheIdOf(member: CollectionMember): string {
  return member.type === "Standard" ? member.id : member.cacheId;
}

// The note a one-shot member has a sample for (middle C for the others).
export function auditionNoteOf(member: CollectionMember): number {
  return member.type === "OneShot" ? (member.midiNotes?.[0] ?? 60) : 60;
}
