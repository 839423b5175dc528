// Tree-builder macros: named partial diagrams the server keeps for clients.
// A node marked "terminus" is where the subtree a macro replaces goes back in.
import type { NodeDescription } from "./descriptions";
import { post, type IoFault, type ResponseEnvelope } from "./envelope";
import type { TreeBuilderMacro, TreeBuilderMacroNode } from "./tree";

// The server gives the macro its own id: the one sent is not used.
export interface AddTreeBuilderMacroRequest {
  macro: TreeBuilderMacro;
}
export const addTreeBuilderMacro = post<AddTreeBuilderMacroRequest, ResponseEnvelope<IoFault>>("/addTreeBuilderMacro");

export function macroNodeOf(node: NodeDescription): TreeBuilderMacroNode {
  return { ...node, children: (node.children ?? []).map(macroNodeOf), terminus: false };
}

// The macro's tree as a diagram node; its first terminus takes `replaced`.
export function expandMacro(node: TreeBuilderMacroNode, replaced: NodeDescription): NodeDescription {
  let used = false;
  const walk = (n: TreeBuilderMacroNode): NodeDescription => {
    if (n.terminus && !used) {
      used = true;
      return replaced;
    }
    const { terminus: _terminus, ...rest } = n;
    return { ...rest, children: (n.children ?? []).map(walk) };
  };
  return walk(node);
}
