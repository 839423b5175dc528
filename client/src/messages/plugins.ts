// User plugins: submitting their JavaScript source, and the editor pages.
import { post, type IoFault, type ResponseEnvelope } from "./envelope";

export interface SubmitPluginRequest {
  code: string;
}
export type SubmitPluginError = "COMPILATION_ERROR" | "RUNTIME_ERROR" | IoFault;

export const submitPlugin = post<SubmitPluginRequest, ResponseEnvelope<SubmitPluginError>>("/submitPlugin");
export const submitTransformationPlugin = post<SubmitPluginRequest, ResponseEnvelope<SubmitPluginError>>(
  "/submitTransformationPlugin",
);

export type PluginKind = "effect" | "transformation";

// What the editor pages post to the page that holds them.
export type EditorMessage =
  | { type: "submit"; code: string }
  | { type: "submit_transformation"; code: string }
  | { type: "code_change"; code: string }
  | { type: "close" };

// What the page posts back to the editor: the code it saved, which the editor
// then keeps no draft of.
export type SavedMessage = { type: "saved"; code: string };

export function editorPage(kind: PluginKind, key: string | null): string {
  if (key === null) return kind === "effect" ? "/effect-plugin" : "/transformation-plugin";
  return `/editPlugin?pluginType=${kind}&pluginId=${encodeURIComponent(key)}`;
}

// Catalogue entries of this icon key are user plugins.
export const USER_ICON_KEY = "user";
