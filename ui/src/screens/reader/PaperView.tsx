// One saved paper: title and details, its text (or why there is none), the
// user's passages and notes beside it, and an outline of its headings.
import { useCallback, useMemo, useRef, useState } from 'react';
import { errorMessage, useApi, useReach, type SavedPaperView } from '../../bridge';
import { showToast } from '../../app/toasts';
import { Badge, Button, Callout, Card, NoteBlock } from '../../components';
import { formatDate } from '../../lib/format';
import { MarkdownView } from '../../markdown/MarkdownView';
import { normalizeLineEndings } from '../../markdown/normalizeDisplayMath';
import { Outline } from './Outline';
import { InlineMathText } from './InlineMathText';
import { PaperText, type OutlineEntry, type PaperTextHandle } from './PaperText';
import { scrollToTop } from './scrollToTop';
import {
  locatePassage,
  makeFigureResolver,
  metadataLine,
  referenceCount,
  sectionAt,
  stripTitleHeading,
  transcriptNotice,
} from './readerText';

export const PASSAGE_CLASSES = 'bg-highlight text-primary';

export type PassageGroup = {
  id: number;
  name: string;
  passages: { id: number | string; text: string; section: string | null }[];
};

export function passageGroups(evidence: SavedPaperView['evidence'], body: string, hasText: boolean): PassageGroup[] {
  const projects = Array.isArray(evidence?.projects) ? evidence.projects : [];
  return projects
    .map((project) => ({
      id: project.project_id,
      name: project.project_name,
      passages: (Array.isArray(project.items) ? project.items : [])
        .filter((item) => item.kind !== 'note' && typeof item.text === 'string' && item.text.length > 0)
        .map((item) => {
          const at = hasText ? locatePassage(item.text, body) : -1;
          return { id: item.id, text: item.text, section: at >= 0 ? sectionAt(body, at) : null };
        }),
    }))
    .filter((group) => group.passages.length > 0);
}

function goToHeading(element: HTMLElement) {
  scrollToTop(element);
  if (!element.hasAttribute('tabindex')) element.setAttribute('tabindex', '-1');
  element.focus({ preventScroll: true });
}

export function PaperView({ paper, savedAt }: { paper: SavedPaperView; savedAt: number | null }) {
  const api = useApi();
  const offline = useReach() === 'offline';
  const title = paper.meta?.title || 'Saved paper';
  const transcript = paper.transcript;
  const hasText = transcript?.status === 'succeeded' && typeof transcript.markdown === 'string' && transcript.markdown.length > 0;
  const markdown = hasText ? (transcript.markdown as string) : '';
  // Line endings as the Markdown reads them (CR LF and a lone CR are line breaks too).
  const body = useMemo(() => (hasText ? stripTitleHeading(normalizeLineEndings(markdown), title) : ''), [hasText, markdown, title]);
  const groups = useMemo(() => passageGroups(paper.evidence, body, hasText), [paper.evidence, body, hasText]);
  const passageTexts = useMemo(() => groups.flatMap((group) => group.passages.map((p) => p.text)), [groups]);
  // Read again, a paper brings equal figures in a new list: the text is not drawn again for that.
  const figures = Array.isArray(paper.figures) ? paper.figures : [];
  const figuresKey = JSON.stringify(figures);
  const resolveFigureUrl = useMemo(() => makeFigureResolver(figures), [figuresKey]);
  const notes = Array.isArray(paper.notes) ? paper.notes : [];
  const references = referenceCount(paper.references);
  const meta = metadataLine(paper.meta);
  const pdfSaved = paper.pdf?.available === true;
  // The passage marks rewrite the body's text nodes, so React must never be
  // asked to update that text in place: another paper, another text or other
  // figures get a new body element, and the marks come out before the next
  // ones go in.
  const bodyKey = `${paper.paper_id}\n${figuresKey}\n${body}`;

  const textRef = useRef<PaperTextHandle>(null);
  const [headings, setHeadings] = useState<OutlineEntry[]>([]);
  const shownHeadings = hasText ? headings : [];

  const goTo = useCallback((index: number) => textRef.current?.heading(index, goToHeading), []);

  const openPdf = () => {
    api.offlineOpenPdf(paper.paper_id).catch((error: unknown) => {
      showToast(errorMessage(error, "Couldn't open the PDF."), { tone: 'error' });
    });
  };

  return (
    <div className="grid grid-cols-1 items-start gap-6 lg:grid-cols-[minmax(0,1fr)_20rem]">
      <article className="paper-article flex min-w-0 flex-col gap-4">
        <h1 className="text-h1 text-primary">
          <InlineMathText text={title} />
        </h1>
        {meta && <p className="text-body text-secondary">{meta}</p>}
        <div className="flex flex-wrap items-center gap-3">
          <Badge variant="success">Saved offline</Badge>
          <span className="text-body-sm text-secondary">
            {savedAt !== null ? `Saved ${formatDate(savedAt)} · ` : ''}the copy on Morsella may be newer
          </span>
          {pdfSaved && (
            <Button variant="outline" size="sm" onClick={openPdf}>
              Open PDF
            </Button>
          )}
        </div>
        <Card variant="flat" className="px-10 py-8">
          {hasText ? (
            <PaperText
              key={bodyKey}
              ref={textRef}
              text={body}
              scope={String(paper.paper_id)}
              resolveImageSrc={resolveFigureUrl}
              passages={passageTexts}
              markClasses={PASSAGE_CLASSES}
              onOutline={setHeadings}
            />
          ) : (
            <Callout variant="info">{transcriptNotice(transcript, pdfSaved)}</Callout>
          )}
        </Card>
      </article>

      <aside aria-label="Beside the paper" className="flex min-w-0 flex-col gap-6">
        {(groups.length > 0 || notes.length > 0) && (
          <Card variant="flat" className="flex flex-col gap-3 p-4">
            <h2 className="text-h3 text-primary">Your passages and notes</h2>
            {groups.map((group) => (
              <div key={group.id} className="flex flex-col gap-3">
                <p className="text-label-sm text-secondary">{`From the project “${group.name}”`}</p>
                {group.passages.map((passage) => (
                  <NoteBlock
                    key={passage.id}
                    callout="bar"
                    tone="neutral"
                    meta={passage.section !== null ? `Section ${passage.section}` : undefined}
                  >
                    {passage.text}
                  </NoteBlock>
                ))}
              </div>
            ))}
            {notes.map((note, at) => (
              <NoteBlock key={`${note.project_id}-${at}`} callout="bar" tone="neutral" meta={`Note in “${note.project_name}”`}>
                {note.title && <p className="font-semibold">{note.title}</p>}
                <MarkdownView variant="compact">{note.body_md ?? ''}</MarkdownView>
              </NoteBlock>
            ))}
            {offline && <p className="text-body-sm text-secondary">Saving new passages needs a connection.</p>}
          </Card>
        )}
        {shownHeadings.length > 0 && (
          <Card variant="flat" className="flex flex-col gap-2 p-4">
            <h2 className="text-h3 text-primary">In this paper</h2>
            <Outline entries={shownHeadings} references={references} scope={String(paper.paper_id)} onGo={goTo} />
          </Card>
        )}
        <Card variant="flat" className="flex flex-col gap-2 p-4">
          <h2 className="text-h3 text-primary">Not available offline</h2>
          <p className="text-body-sm text-secondary">
            The assistant, plain-English explanations and the citation graph need a connection.
          </p>
        </Card>
      </aside>
    </div>
  );
}
