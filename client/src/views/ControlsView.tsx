// Controls and peers: the mapping table (trigger → action), input learn,
// keyboard as MIDI, the cursors and banks, the peers and the master.
import { useEffect, useState } from "preact/hooks";
import { treeStore } from "../connection/live";
import { modesStore, setModes } from "../connection/modes";
import { useStore } from "../connection/store";
import {
  actionWords,
  describeTrigger,
  MAPPED_ACTIONS,
  sameTrigger,
  setControlMapping,
  setKeyboardAsMidi,
  startInputLearn,
  stopInputLearn,
  triggerName,
} from "../messages/controls";
import type { Bank, ControlMapping, ControlMappingConfiguration, HardwareTrigger, ServerTree } from "../messages/tree";
import { ConfirmButton, ErrorNote, useAction } from "../ui/action";
import { ReportedSwitch } from "../ui/sent";
import "./session.css";

type TriggerKind = HardwareTrigger["type"];
// Each kind of trigger: its name on the page, and the numbers it comes with.
// The engine reads codes below 256 as keys and from 256 as buttons, up to
// the largest code Linux gives a key or button (767); MIDI numbers are 0 to 127.
const KINDS: Record<TriggerKind, { words: string; lowest: number; highest: number; number: string }> = {
  KeyboardKey: { words: "Computer key", lowest: 0, highest: 255, number: "the key's code" },
  HidButton: { words: "Button of a game pad or other device", lowest: 256, highest: 767, number: "the button's code" },
  MidiCC: { words: "MIDI knob or slider (CC)", lowest: 0, highest: 127, number: "the controller number" },
  MidiNote: { words: "MIDI key (note)", lowest: 0, highest: 127, number: "the note number" },
};

function triggerOf(kind: TriggerKind, text: string): HardwareTrigger | null {
  const value = text.trim();
  if (!/^\d+$/.test(value)) return null;
  const number = Number(value);
  if (number < KINDS[kind].lowest || number > KINDS[kind].highest) return null;
  switch (kind) {
    case "KeyboardKey":
      return { type: "KeyboardKey", code: String(number) };
    case "HidButton":
      return { type: "HidButton", code: number };
    case "MidiCC":
      return { type: "MidiCC", number };
    case "MidiNote":
      return { type: "MidiNote", number };
  }
}

function ActionPicker(props: { label: string; value: string | null; allowNone?: boolean; onChange: (a: string | null) => void }) {
  return (
    <select
      aria-label={props.label}
      value={props.value ?? ""}
      onChange={(e) => {
        const value = (e.target as HTMLSelectElement).value;
        props.onChange(value === "" ? null : value);
      }}
    >
      {props.allowNone ? <option value="">Nothing</option> : null}
      {MAPPED_ACTIONS.map((a) => (
        <option key={a} value={a}>
          {actionWords(a)}
        </option>
      ))}
    </select>
  );
}

// A trigger already in the table is replaced in place, never mapped twice.
function withMapping(mappings: ControlMapping[], mapping: ControlMapping): ControlMapping[] {
  const at = mappings.findIndex((m) => sameTrigger(m.trigger, mapping.trigger));
  return at < 0 ? [...mappings, mapping] : mappings.map((m, i) => (i === at ? mapping : m));
}

// "Add" for a new trigger; for one already mapped, the question whether to replace it.
function AddOrReplace(props: { label: string; trigger: HardwareTrigger | null; mappings: ControlMapping[]; disabled?: boolean; onAdd: () => unknown }) {
  const existing = props.trigger ? props.mappings.find((m) => sameTrigger(m.trigger, props.trigger!)) : undefined;
  if (!existing || !props.trigger)
    return (
      <button type="button" disabled={props.disabled} onClick={props.onAdd}>
        {props.label}
      </button>
    );
  const name = triggerName(props.trigger);
  return (
    <ConfirmButton
      label={props.label}
      question={`Replace the mapping of ${name}?`}
      words={`${name} is already mapped to ${actionWords(existing.action)}. Replace it?`}
      yes="Yes, replace"
      no="Keep it"
      onYes={props.onAdd}
    />
  );
}

function configWith(config: ControlMappingConfiguration, change: Partial<ControlMappingConfiguration>) {
  return { mappings: config.mappings, peers: config.peers, masterAddress: config.masterAddress, ...change };
}

function MappingTable({ config }: { config: ControlMappingConfiguration }) {
  const [run, state] = useAction();
  const send = (mappings: ControlMapping[]) => run(setControlMapping, { config: configWith(config, { mappings }) });
  const change = (at: number, row: Partial<ControlMapping>) =>
    send(config.mappings.map((m, i) => (i === at ? { ...m, ...row } : m)));
  return (
    <section class="panel" aria-labelledby="mappings-title">
      <h3 id="mappings-title">Mappings</h3>
      <table class="mapping-table">
        <thead>
          <tr>
            <th scope="col">Trigger</th>
            <th scope="col">Action</th>
            <th scope="col">On release</th>
            <th scope="col">
              <span class="visually-hidden">Remove</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {config.mappings.length === 0 ? (
            <tr>
              <td colSpan={4} class="small">
                No mappings yet: learn a key or button, or add one below.
              </td>
            </tr>
          ) : null}
          {config.mappings.map((m, i) => (
            <tr key={i} data-mapping={describeTrigger(m.trigger)} data-action={m.action}>
              <td>{triggerName(m.trigger)}</td>
              <td>
                <ActionPicker label={`Action of ${describeTrigger(m.trigger)}`} value={m.action} onChange={(a) => a && change(i, { action: a })} />
              </td>
              <td>
                <ActionPicker
                  label={`Release action of ${describeTrigger(m.trigger)}`}
                  value={m.releaseAction ?? null}
                  allowNone
                  onChange={(a) => change(i, { releaseAction: a })}
                />
              </td>
              <td>
                <button
                  type="button"
                  aria-label={`Remove ${describeTrigger(m.trigger)}`}
                  onClick={() => send(config.mappings.filter((_, j) => j !== i))}
                >
                  Remove
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <NewMapping mappings={config.mappings} onAdd={(mapping) => send(withMapping(config.mappings, mapping))} />
      <ErrorNote error={state.error} label="mappings" />
    </section>
  );
}

function NewMapping({ mappings, onAdd }: { mappings: ControlMapping[]; onAdd: (mapping: ControlMapping) => unknown }) {
  const [kind, setKind] = useState<TriggerKind>("KeyboardKey");
  const [code, setCode] = useState("");
  const [action, setAction] = useState<string>(MAPPED_ACTIONS[4]);
  const trigger = triggerOf(kind, code);
  const add = () => trigger && onAdd({ trigger, action, releaseAction: null });
  const taken = trigger !== null && mappings.some((m) => sameTrigger(m.trigger, trigger));
  return (
    <form
      class="row"
      aria-label="New mapping"
      onSubmit={(e) => {
        e.preventDefault();
        // Enter on a mapped trigger waits for the answer to the question.
        if (!taken) add();
      }}
    >
      <select aria-label="Trigger kind" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value as TriggerKind)}>
        {(Object.keys(KINDS) as TriggerKind[]).map((k) => (
          <option key={k} value={k}>
            {KINDS[k].words}
          </option>
        ))}
      </select>
      <input
        class="short"
        aria-label="Trigger number"
        inputMode="numeric"
        value={code}
        onInput={(e) => setCode((e.target as HTMLInputElement).value)}
      />
      <ActionPicker label="New mapping's action" value={action} onChange={(a) => a && setAction(a)} />
      <AddOrReplace label="Add mapping" trigger={trigger} mappings={mappings} disabled={!trigger} onAdd={add} />
      {code && !trigger ? (
        <span class="warning" data-reason-for="trigger-number">
          {`${KINDS[kind].number[0].toUpperCase()}${KINDS[kind].number.slice(1)}: a whole number from ${KINDS[kind].lowest} to ${KINDS[kind].highest}.`}
        </span>
      ) : null}
      {trigger && !taken ? <span class="small">{triggerName(trigger)}</span> : null}
    </form>
  );
}

// Learning is not in the tree; what was learned is ("learnedTrigger"), for
// half a second: the engine then clears it, so the page keeps the last one
// until another is learned.
function Learn({ tree }: { tree: ServerTree }) {
  const [run, state] = useAction();
  const learning = useStore(modesStore).learning;
  const setLearning = (on: boolean) => setModes({ learning: on });
  const [action, setAction] = useState<string>(MAPPED_ACTIONS[4]);
  const [learned, setLearned] = useState(tree.learnedTrigger);
  useEffect(() => {
    if (tree.learnedTrigger) setLearned(tree.learnedTrigger);
  }, [tree.learnedTrigger]);
  const config = tree.controlMapping;
  const mapped = learned ? config.mappings.find((m) => describeTrigger(m.trigger) === describeTrigger(learned)) : undefined;
  return (
    <section class="panel" aria-labelledby="learn-title">
      <h3 id="learn-title">Learn</h3>
      <div class="button-row">
        <button
          type="button"
          aria-pressed={learning}
          onClick={async () => {
            const outcome = await run(learning ? stopInputLearn : startInputLearn, {});
            if (outcome.ok) setLearning(!learning);
          }}
        >
          {learning ? "Stop learning" : "Learn"}
        </button>
      </div>
      <p class="small" role="status" data-testid="learned" data-trigger={learned ? describeTrigger(learned) : ""}>
        {learned
          ? `Learned: ${triggerName(learned)}${mapped ? ` (mapped to ${actionWords(mapped.action)})` : ""}`
          : learning
            ? "Press a key, a button or a MIDI control… (learning, as far as this page knows)"
            : "Nothing learned."}
      </p>
      {learned ? (
        <div class="row">
          <ActionPicker label="Action for the learned trigger" value={action} onChange={(a) => a && setAction(a)} />
          <AddOrReplace
            label="Map it"
            trigger={learned}
            mappings={config.mappings}
            onAdd={() =>
              run(setControlMapping, {
                config: configWith(config, { mappings: withMapping(config.mappings, { trigger: learned, action, releaseAction: null }) }),
              })
            }
          />
        </div>
      ) : null}
      <p class="hint" data-testid="learn-devices">
        Learn hears the engine machine's keyboards and buttons (/dev/input) and its first MIDI input. The engine does not
        report which it has: with none of them, learning hears nothing and nothing is learned.
      </p>
      <ErrorNote error={state.error} label="learn" />
    </section>
  );
}

function bankEntry(value: unknown): string {
  if (typeof value === "string") return value;
  if (Array.isArray(value)) return `${value.length} step${value.length === 1 ? "" : "s"}`;
  if (value && typeof value === "object" && "name" in value) return String((value as { name: unknown }).name);
  return "set";
}

function BankRow({ title, bank }: { title: string; bank: Bank }) {
  return (
    <tr>
      <th scope="row">{title}</th>
      {Array.from({ length: 8 }, (_, i) => (
        <td key={i} data-bank-slot={i}>
          {String(i) in bank ? bankEntry(bank[String(i)]) : <span class="small">–</span>}
        </td>
      ))}
    </tr>
  );
}

function CursorAndBanks({ tree }: { tree: ServerTree }) {
  const [run, state] = useAction();
  const cursor = tree.cursorState;
  const peerName =
    cursor.cursoredPeerIndex === 0 ? "this engine" : (tree.controlMapping.peers[cursor.cursoredPeerIndex - 1]?.name ?? "?");
  const banks = tree.bankState;
  return (
    <section class="panel" aria-labelledby="cursor-title">
      <h3 id="cursor-title">Cursor and banks</h3>
      <ReportedSwitch
        id="keyboard-as-midi"
        reported={cursor.keyboardAsMidi}
        report={cursor}
        send={(enabled) => run(setKeyboardAsMidi, { enabled })}
      >
        Computer keyboard plays as MIDI{" "}
        <span class="small">(the keyboard of the engine's machine, read by the engine, not this browser's)</span>
      </ReportedSwitch>
      <ErrorNote error={state.error} label="keyboard-as-midi" />
      <dl class="cursor-list">
        <dt>Voice</dt>
        <dd>{cursor.cursoredVoiceIndex + 1}</dd>
        <dt>Instrument</dt>
        <dd>{cursor.cursoredInstrumentId ?? "none"}</dd>
        <dt>Sequence</dt>
        <dd>{cursor.cursoredSequenceId ? (tree.sequences[cursor.cursoredSequenceId]?.name ?? cursor.cursoredSequenceId) : "none"}</dd>
        <dt>Mix slot</dt>
        <dd>{cursor.cursoredMixVoiceIndex + 1}</dd>
        <dt>Mix</dt>
        <dd>{cursor.cursoredMixId ? (tree.mixes[cursor.cursoredMixId]?.name || cursor.cursoredMixId) : "none"}</dd>
        <dt>Peer</dt>
        <dd>{peerName}</dd>
        <dt>Armed</dt>
        <dd data-testid="arm-state">{cursor.armState.toLowerCase().replace("_", " ")}</dd>
      </dl>
      {cursor.guidanceMessage ? <p class="hint">{cursor.guidanceMessage}</p> : null}
      <table class="bank-table">
        <thead>
          <tr>
            <th scope="col">Bank</th>
            {Array.from({ length: 8 }, (_, i) => (
              <th key={i} scope="col">
                {i + 1}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          <BankRow title="Instruments" bank={banks.instrumentBank} />
          <BankRow title="Sequences" bank={banks.sequenceBank} />
          <BankRow title="Mixes" bank={banks.mixBank} />
          <BankRow title="Macros" bank={banks.macroBank} />
        </tbody>
      </table>
    </section>
  );
}

// Why the engine could never contact a peer at `address`, or null: it
// contacts "http://" and a host (a name, an IPv4 address or a bracketed IPv6
// one) with an optional port, and nothing after.
function peerAddressProblem(address: string): string | null {
  const shape = /^http:\/\/(?:\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\]|[A-Za-z0-9.-]+)(?::(\d{1,5}))?$/.exec(address);
  const port = shape?.[1];
  if (shape && (port === undefined || (Number(port) >= 1 && Number(port) <= 65535))) return null;
  return "The engine contacts a peer at http:// and its host, with an optional port (such as http://192.168.1.20:8080), and nothing after.";
}

function Peers({ config }: { config: ControlMappingConfiguration }) {
  const [run, state] = useAction();
  const [name, setName] = useState("");
  const [address, setAddress] = useState("http://");
  const problem = peerAddressProblem(address.trim());
  const valid = name.trim() !== "" && problem === null;
  const send = (peers: ControlMappingConfiguration["peers"]) => run(setControlMapping, { config: configWith(config, { peers }) });
  return (
    <section class="panel" aria-labelledby="peers-title">
      <h3 id="peers-title">Peers</h3>
      <p class="small" data-testid="master">
        Master: {config.masterAddress ?? "none (this engine follows no one)"}
      </p>
      <ol class="peer-list">
        {config.peers.map((p, i) => (
          <li key={i} data-peer={p.name}>
            {p.name} <span class="small">{p.address}</span>{" "}
            <button type="button" aria-label={`Remove peer ${p.name}`} onClick={() => send(config.peers.filter((_, j) => j !== i))}>
              Remove
            </button>
          </li>
        ))}
      </ol>
      <form
        class="row"
        aria-label="New peer"
        onSubmit={async (e) => {
          e.preventDefault();
          if (!valid) return;
          const outcome = await send([...config.peers, { name: name.trim(), address: address.trim() }]);
          if (outcome.ok) setName("");
        }}
      >
        <input aria-label="Peer name" placeholder="Name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <input aria-label="Peer address" value={address} onInput={(e) => setAddress((e.target as HTMLInputElement).value)} />
        <button type="submit" disabled={!valid}>
          Add peer
        </button>
        {address.trim() !== "http://" && problem ? (
          <span class="warning" data-reason-for="peer-address">
            {problem}
          </span>
        ) : null}
      </form>
      <ErrorNote error={state.error} label="peers" />
    </section>
  );
}

export function ControlsView() {
  const { tree } = useStore(treeStore);
  if (!tree) return <p class="view">Waiting for the engine's state…</p>;
  return (
    <section class="view controls-view" aria-labelledby="controls-title">
      <h2 id="controls-title">Controls and peers</h2>
      <div class="controls-layout">
        <MappingTable config={tree.controlMapping} />
        <div>
          <Learn tree={tree} />
          <Peers config={tree.controlMapping} />
        </div>
        <CursorAndBanks tree={tree} />
      </div>
    </section>
  );
}
