// micromark reads a paragraph's plain text in many short runs, one from each
// place where a construct might begin (with literal addresses on, every
// word), and once the whole paragraph is read it joins the runs that touch by
// splicing its list of events: a splice for each line, each moving the rest
// of the list. Its work so grows with a paragraph's lines times its length:
// seconds for a megabyte of prose that cannot be drawn in pieces. Here each
// run is joined to the one it touches as it is read, so that step finds
// nothing left to join, and the same events come out.
//
// Nothing in between can tell: micromark reads plain text only between
// constructs, never while trying one (which could take back events), and the
// constructs that look back at what was read ask only a token's kind and
// their own marks, which the run joined to keeps.
import type { Event, ParseContext, Token, TokenizeContext } from 'micromark-util-types';

/**
 * Texts shorter than this are read as micromark reads them: joining runs as
 * they come costs a little on every event, more than the splices of a text
 * of a few pages.
 */
export const JOIN_FROM = 20_000;

const joining = new WeakSet<ParseContext>();

/** Has every inline text tokenizer the parser makes from now on join its runs of plain text as it reads them. */
export function joinTextRuns(parser: ParseContext): void {
  if (joining.has(parser)) return;
  joining.add(parser);
  const makeText = parser.text;
  parser.text = (from) => joinRuns(makeText(from));
}

/** Has an inline text tokenizer, before it reads anything, join its runs of plain text as it reads them. */
export function joinRuns(context: TokenizeContext): TokenizeContext {
  const events: Event[] = context.events;
  const push = Array.prototype.push;
  // The run being read, when it goes on from the one before it, and that one.
  let run: Token | null = null;
  let into: Token | null = null;
  // (micromark pushes one event at a time: no list is made of the arguments.)
  events.push = function (event: Event): number {
    if (arguments.length !== 1) return push.apply(events, arguments as unknown as Event[]);
    if (event[1].type === 'data') {
      if (event[0] === 'enter') {
        const last = events[events.length - 1];
        if (last && last[0] === 'exit' && last[1].type === 'data') {
          events.length -= 1;
          run = event[1];
          into = last[1];
          return events.length;
        }
      } else if (event[1] === run && into) {
        into.end = run.end;
        const joined: Event = ['exit', into, event[2]];
        run = null;
        into = null;
        return push.call(events, joined);
      }
    }
    return push.call(events, event);
  };
  return context;
}
