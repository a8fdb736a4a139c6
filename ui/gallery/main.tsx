// Every shared component in its variants, on one page, for the browser tests
// and for looking at. Built apart from the pages: nothing here ships.
import katex from 'katex';
import { FolderOpen } from 'lucide-react';
import { StrictMode, useState, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { HashRouter } from 'react-router';
import {
  Badge,
  Button,
  Callout,
  Card,
  Chip,
  ConfirmDialog,
  Dialog,
  EmptyState,
  Eyebrow,
  Field,
  Input,
  Meter,
  NoteBlock,
  Select,
  Skeleton,
  SpotIllustration,
  StatTile,
  Switch,
  TextLink,
} from '../src/components';
import '../src/styles/index.css';

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-3">
      <h2 className="text-h3 text-primary">{title}</h2>
      <div className="flex flex-wrap items-start gap-4">{children}</div>
    </section>
  );
}

const FORMULA = katex.renderToString('\\biggl( \\sum_{i=1}^{n} x_i^2 \\biggr)^{1/2}', { displayMode: true, throwOnError: false });

function Gallery() {
  const [switchOn, setSwitchOn] = useState(true);
  const [chip, setChip] = useState('all');
  const [dialogOpen, setDialogOpen] = useState(false);
  const [emptyDialogOpen, setEmptyDialogOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [clicks, setClicks] = useState(0);
  return (
    <main className="mx-auto flex w-full max-w-6xl flex-col gap-8 px-4 pb-12 pt-6">
      <h1 className="text-h1 text-primary">Components</h1>

      <Section title="Buttons">
        <Button data-testid="primary" onClick={() => setClicks((n) => n + 1)}>
          Save for offline
        </Button>
        <Button variant="secondary">Secondary</Button>
        <Button variant="outline">Outline</Button>
        <Button variant="ghost">Ghost</Button>
        <Button variant="danger">Remove</Button>
        <Button size="sm" variant="outline">
          Small
        </Button>
        <Button size="lg">Large</Button>
        <Button iconOnly variant="outline" aria-label="Open folder">
          <FolderOpen aria-hidden="true" className="h-4 w-4" />
        </Button>
        <Button data-testid="loading" loading onClick={() => setClicks((n) => n + 1)}>
          Saving
        </Button>
        <Button disabled>Disabled</Button>
        <span data-testid="clicks" className="text-body-sm text-secondary">
          {clicks} clicks
        </span>
      </Section>

      <Section title="Callouts">
        <Callout>That folder does not exist or cannot be read.</Callout>
        <Callout variant="success">Saved for offline reading.</Callout>
        <Callout variant="info" announce={false}>
          Sync is paused while you are offline.
        </Callout>
      </Section>

      <Section title="Badges">
        <Badge>Neutral</Badge>
        <Badge variant="highlight">Highlight</Badge>
        <Badge variant="success">Ready</Badge>
        <Badge variant="danger">Failed</Badge>
        <Badge variant="accent">Accent</Badge>
        <Badge variant="accent" stamp>
          Offline
        </Badge>
      </Section>

      <Section title="Cards">
        <Card className="w-48">Flat</Card>
        <Card variant="raised" className="w-48">
          Raised
        </Card>
        <Card variant="stack" dogEar className="w-48">
          Stack
        </Card>
        <Card variant="sheet" dogEar="classic" className="w-48">
          Sheet
        </Card>
        <Card variant="interactive" dogEar="accent" tabIndex={0} className="w-48">
          Interactive
        </Card>
      </Section>

      <Section title="Chips">
        {['all', 'ready', 'failed'].map((value) => (
          <Chip key={value} selected={chip === value} onClick={() => setChip(value)}>
            {value}
          </Chip>
        ))}
        <Chip chipStyle="select" size="sm" selected>
          Selected
        </Chip>
        <Chip chipStyle="select" size="sm">
          Not selected
        </Chip>
      </Section>

      <Section title="Fields">
        <div className="flex w-72 flex-col gap-4">
          <Field label="Project name" help="Up to 200 characters.">
            <Input placeholder="A new project" />
          </Field>
          <Field label="Identifier" error="That is not an arXiv identifier or a DOI.">
            <Input defaultValue="not-an-id" size="sm" />
          </Field>
          <Field label="Project">
            <Select defaultValue="1">
              <option value="1">Reading group</option>
              <option value="2">Thesis</option>
            </Select>
          </Field>
          <Switch checked={switchOn} onCheckedChange={setSwitchOn} label="Add new PDFs" />
          <Switch checked={false} onCheckedChange={() => {}} label="Disabled" disabled />
        </div>
      </Section>

      <Section title="Text">
        <div className="flex w-80 flex-col gap-3">
          <Eyebrow>Eyebrow</Eyebrow>
          <NoteBlock eyebrow="Note" meta="Reading group">
            A short note about this paper.
          </NoteBlock>
          <NoteBlock eyebrow="Highlight" tone="highlight" callout="box">
            A boxed note.
          </NoteBlock>
          <TextLink href="/library" back>
            Back to the library
          </TextLink>
          <TextLink href="https://example.org/" external tone="secondary" size="xs">
            Read on the site
          </TextLink>
        </div>
        <StatTile value="128" label="Papers" />
        <div className="flex w-64 flex-col gap-3">
          <Meter value={0.35} caption="35 MB of 100 MB" />
          <Meter value={0.92} tone="warning" caption="Almost full" />
          <Skeleton className="w-48" />
          <Skeleton shape="block" className="w-64" />
        </div>
      </Section>

      <Section title="Empty states">
        <EmptyState
          title="No folders linked yet"
          body="Link a folder to keep its PDFs in a project."
          icon={<SpotIllustration />}
          action={<Button>Link a folder</Button>}
        />
        <EmptyState size="inline" title="Nothing to help with" body="Every PDF was identified." icon={<FolderOpen />} />
      </Section>

      <Section title="Dialogs">
        <Button variant="outline" data-testid="open-dialog" onClick={() => setDialogOpen(true)}>
          Open dialog
        </Button>
        <Button variant="outline" data-testid="open-empty-dialog" onClick={() => setEmptyDialogOpen(true)}>
          Open plain dialog
        </Button>
        <Button variant="danger" onClick={() => setConfirmOpen(true)}>
          Remove folder
        </Button>
        <Dialog open={dialogOpen} onClose={() => setDialogOpen(false)} labelledBy="dlg-title">
          <h2 id="dlg-title" className="text-h2 text-primary">
            Link a folder
          </h2>
          <div className="mt-4 flex justify-end gap-3">
            <Button variant="outline" onClick={() => setDialogOpen(false)}>
              Close
            </Button>
          </div>
        </Dialog>
        <Dialog open={emptyDialogOpen} onClose={() => setEmptyDialogOpen(false)}>
          <p className="text-body">Nothing to press here.</p>
        </Dialog>
        <ConfirmDialog
          open={confirmOpen}
          title="Stop syncing this folder?"
          description="The files stay where they are."
          confirmLabel="Stop syncing"
          onConfirm={() => setConfirmOpen(false)}
          onCancel={() => setConfirmOpen(false)}
        />
      </Section>

      <Section title="Reader text">
        <article className="prose paper-body max-w-2xl">
          <h2>Results</h2>
          <p>
            The model improves on the <strong>baseline</strong> in every setting, as the table shows.
          </p>
          <div className="paper-table">
            <table>
              <thead>
                <tr>
                  <th>Method</th>
                  <th>Accuracy</th>
                  <th>Time</th>
                </tr>
              </thead>
              <tbody>
                <tr>
                  <td>Baseline</td>
                  <td>71.2</td>
                  <td>1.0</td>
                </tr>
                <tr>
                  <td>Ours</td>
                  <td>78.9</td>
                  <td>1.4</td>
                </tr>
              </tbody>
            </table>
          </div>
          <p className="paper-caption">Table 1: Accuracy and relative time.</p>
          <div dangerouslySetInnerHTML={{ __html: FORMULA }} />
        </article>
      </Section>
    </main>
  );
}

createRoot(document.getElementById('root') as HTMLElement).render(
  <StrictMode>
    <HashRouter>
      <Gallery />
    </HashRouter>
  </StrictMode>,
);
