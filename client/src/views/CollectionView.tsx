// Collection and recents: the kept instruments with their kinds, placed on a
// voice, auditioned on the preview voice or deleted; the recent diagrams
// kept into the collection.
import { useState } from "preact/hooks";
import { replaceDraft } from "../builder/draft";
import { treeStore } from "../connection/live";
import { useStore } from "../connection/store";
import {
  addToCollection,
  auditionNoteOf,
  cacheIdOf,
  deleteCollectionItem,
  MEMBER_KIND_WORDS,
  MEMBER_TYPE,
  placeCollectionItem,
} from "../messages/collection";
import type { DiagramDescription } from "../messages/descriptions";
import { playPreview, stopPreview } from "../messages/previews";
import type { CollectionMember } from "../messages/tree";
import type { VoiceSnapshot } from "../messages/voices";
import { ActionButton, ConfirmButton, ErrorNote, useAction } from "../ui/action";
import { VoiceSelect } from "../ui/VoiceSelect";

// What deleting a member does to the voices that play it: the engine puts
// each back on its default saw, muted.
function playedOn(voices: VoiceSnapshot[], member: CollectionMember): string {
  const on = voices.filter((v) => v.instrumentCacheId === member.id).map((v) => v.voiceIndex + 1);
  if (!on.length) return "";
  const which = on.length === 1 ? `Voice ${on[0]} plays it and goes` : `Voices ${on.join(", ")} play it and go`;
  return ` ${which} back to the default saw, muted.`;
}

function MemberRow({ member, voices, onOpen }: { member: CollectionMember; voices: VoiceSnapshot[]; onOpen: (d: DiagramDescription) => void }) {
  const [run, state] = useAction();
  const [voice, setVoice] = useState(0);
  const [said, setSaid] = useState<string | null>(null);
  const place = async () => {
    setSaid(null);
    const outcome = await run(placeCollectionItem, { collectionId: member.id, voiceIndex: voice });
    if (outcome.ok) setSaid(`On voice ${voice + 1}.`);
  };
  const audition = () =>
    run(playPreview, { cacheId: cacheIdOf(member), instrumentType: MEMBER_TYPE[member.type], midiNote: auditionNoteOf(member) });
  return (
    <li class="member" data-member={member.name} data-kind={member.type}>
      <span class="member-name">{member.name}</span>
      <span class="kind-badge">{MEMBER_KIND_WORDS[member.type]}</span>
      <VoiceSelect id={`place-${member.id}`} label={`Voice for ${member.name}`} value={voice} onChange={setVoice} />
      <button type="button" disabled={state.busy} onClick={place} aria-label={`Place ${member.name} on voice ${voice + 1}`}>
        Place
      </button>
      <button type="button" onClick={audition} aria-label={`Audition ${member.name}`}>
        Audition
      </button>
      <button type="button" onClick={() => run(stopPreview, {})} aria-label={`Stop auditioning ${member.name}`}>
        Stop
      </button>
      {member.type === "Standard" ? (
        <button type="button" onClick={() => onOpen({ id: member.id, name: member.name, node: member.diagram })}>
          Open in builder
        </button>
      ) : null}
      <ConfirmButton
        label="Delete"
        buttonLabel={`Delete ${member.name}`}
        question={`Delete ${member.name}?`}
        words={`Delete “${member.name}” and its cached instrument?${playedOn(voices, member)}`}
        onYes={() => run(deleteCollectionItem, { id: member.id })}
      />
      {said && !state.error ? <span class="ok-note">{said}</span> : null}
      <ErrorNote error={state.error} label={`member-${member.name}`} />
    </li>
  );
}

function RecentRow({ diagram }: { diagram: DiagramDescription }) {
  const [run, state] = useAction();
  const [kept, setKept] = useState(false);
  return (
    <li class="recent" data-recent={diagram.name}>
      <span class="member-name">{diagram.name}</span>
      <ActionButton
        disabled={state.busy}
        aria-label={`Add ${diagram.name} to the collection`}
        onClick={async () => setKept((await run(addToCollection, { diagram })).ok)}
      >
        Add to collection
      </ActionButton>
      {kept && !state.error ? <span class="ok-note">Added.</span> : null}
      <ErrorNote error={state.error} label={`recent-${diagram.name}`} />
    </li>
  );
}

export function CollectionView() {
  const { tree } = useStore(treeStore);
  if (!tree) return <p>Waiting for the engine's state…</p>;
  const members = Object.values(tree.collection).sort((a, b) => a.name.localeCompare(b.name));
  const recents = Object.values(tree.lastTen);
  const open = (d: DiagramDescription) => {
    // Unsaved work in the draft is asked about there, before it is replaced.
    replaceDraft({ name: d.name, root: d.node, selected: [] }, `“${d.name}” from the collection`);
    // The builder's tab does the switching, as a click on it would.
    document.getElementById("tab-builder")?.click();
  };
  return (
    <div class="collection-grid">
      <section class="panel" aria-labelledby="collection-title">
        <h2 id="collection-title">Collection</h2>
        {members.length === 0 ? <p class="small">The collection is empty.</p> : null}
        <ul class="member-list">
          {members.map((m) => (
            <MemberRow key={m.id} member={m} voices={tree.voiceSnapshots} onOpen={open} />
          ))}
        </ul>
      </section>
      <section class="panel" aria-labelledby="recents-title">
        <h2 id="recents-title">Recent instruments</h2>
        {recents.length === 0 ? <p class="small">Nothing set on a voice or swapped in yet.</p> : null}
        <ul class="member-list">
          {recents.map((d) => (
            <RecentRow key={d.id} diagram={d} />
          ))}
        </ul>
      </section>
    </div>
  );
}
