// Linking a folder on this computer to a project ("/sync/link", optionally
// with ?project=), and the settings of a linked folder ("/sync/settings/:linkId"):
// one form, with the folder and project fixed in settings.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate, useParams, useSearchParams } from 'react-router';
import {
  errorCode,
  errorMessage,
  useApi,
  useAppEvent,
  useReach,
  type FolderPreview,
  type LinkOptions,
  type PreviewEvent,
  type Project,
  type SyncLink,
} from '../../bridge';
import { showToast } from '../../app/toasts';
import { Button, Callout, Card, ConfirmDialog, Field, Meter, NoteBlock, Select, Skeleton, Switch, TextLink } from '../../components';
import { mergeClasses } from '../../lib/classes';
import { plural } from '../../lib/format';
import {
  findLinkOverlap,
  folderName,
  isFolderPreview,
  papersToAddNow,
  previewAllowanceLeft,
  previewAllowanceText,
  projectFromQuery,
} from './linkFolderText';
import { useMounted } from './useMounted';
import { shortenHomePath } from './syncText';

type Projects = Project[] | 'unavailable' | undefined;

type Preview =
  | { kind: 'none' }
  | { kind: 'reading'; done: number; total: number }
  | { kind: 'error'; message: string }
  | { kind: 'result'; result: FolderPreview };

const NO_PREVIEW: Preview = { kind: 'none' };
const PROJECTS_NEED_CONNECTION = 'Your projects need a connection. Connect to the internet to link a folder.';
const NEW_LINK_OPTIONS: LinkOptions = { add_pdfs: true, mirror: true, files: false };

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function OptionSwitch({
  id,
  label,
  text,
  checked,
  disabled,
  onChange,
}: {
  id: string;
  label: string;
  text: string;
  checked: boolean;
  disabled: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <div className="flex flex-col gap-1">
      <Switch checked={checked} disabled={disabled} onCheckedChange={onChange} label={label} describedBy={`${id}-text`} />
      <p id={`${id}-text`} className="pl-10 text-body-sm text-secondary">
        {text}
      </p>
    </div>
  );
}

export function LinkFolderPage() {
  const api = useApi();
  const navigate = useNavigate();
  const offline = useReach() === 'offline';
  const { linkId: linkParam } = useParams();
  const [query] = useSearchParams();
  const settings = linkParam !== undefined;
  const linkId = settings ? Number(linkParam) : undefined;
  const mounted = useMounted();

  const [links, setLinks] = useState<SyncLink[] | undefined>(undefined);
  const [link, setLink] = useState<SyncLink | undefined>(undefined);
  const [linkMissing, setLinkMissing] = useState(false);
  const [projects, setProjects] = useState<Projects>(undefined);
  // Why the projects are unavailable: signed out is not a connection problem.
  const [projectsNote, setProjectsNote] = useState(PROJECTS_NEED_CONNECTION);
  const [folder, setFolder] = useState<string | undefined>(undefined);
  const [selected, setSelected] = useState<number | undefined>(() =>
    settings ? undefined : projectFromQuery(query.get('project')),
  );
  const [newProject, setNewProject] = useState(false);
  const [options, setOptions] = useState<LinkOptions>(NEW_LINK_OPTIONS);
  const [preview, setPreview] = useState<Preview>(NO_PREVIEW);
  const [folderError, setFolderError] = useState<string | null>(null);
  const [projectError, setProjectError] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  const [saving, setSaving] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);

  // Opening, and again whenever the route's link changes: links and projects at once.
  useEffect(() => {
    let shown = true;
    setLinks(undefined);
    setLink(undefined);
    setLinkMissing(false);
    setProjects(undefined);
    api
      .syncListLinks()
      .then((list) => {
        if (!shown) return;
        if (!Array.isArray(list)) throw new Error('not a list of links');
        setLinks(list);
        if (linkId === undefined) return;
        const found = list.find((l) => l?.id === linkId);
        if (!found) {
          setLinkMissing(true);
          return;
        }
        setLink(found);
        setFolder(found.folder);
        setSelected(found.project_id);
        setOptions({ ...NEW_LINK_OPTIONS, ...found.options });
      })
      .catch(() => {
        if (shown) setLinkMissing(true);
      });
    api
      .projectsList()
      .then((list) => {
        if (shown) setProjects(Array.isArray(list) ? list : 'unavailable');
      })
      .catch((error: unknown) => {
        if (!shown) return;
        setProjects('unavailable');
        setProjectsNote(
          errorCode(error) === 'signed_out'
            ? errorMessage(error, 'Sign in to Morsella to see your projects.')
            : PROJECTS_NEED_CONNECTION,
        );
      });
    return () => {
      shown = false;
    };
  }, [api, linkId]);

  // Without projects a new one is made; a selection the list does not hold falls to its first project.
  useEffect(() => {
    if (!Array.isArray(projects)) return;
    if (projects.length === 0) {
      setNewProject(true);
      return;
    }
    if (!projects.some((p) => p.id === selected)) setSelected(projects[0]?.id);
  }, [projects, selected]);

  // Progress counts only while reading: the reply replaces "reading" for good.
  useAppEvent((event) => {
    if (event.type !== 'preview') return;
    const { done, total } = event as PreviewEvent;
    setPreview((prev) => (prev.kind === 'reading' ? { kind: 'reading', done: count(done), total: count(total) } : prev));
  });

  // Only the newest folder's preview may land.
  const previewRequest = useRef(0);
  const chooseFolder = useCallback(async () => {
    let path: string | null;
    setPicking(true);
    try {
      path = await api.syncPickFolder();
    } catch (error) {
      if (mounted.current) setFolderError(errorMessage(error, "Couldn't open the folder picker."));
      return;
    } finally {
      if (mounted.current) setPicking(false);
    }
    if (!mounted.current || typeof path !== 'string' || path.length === 0) return;
    const request = ++previewRequest.current;
    setFolder(path);
    setFolderError(null);
    setPreview(NO_PREVIEW);
    const overlap = findLinkOverlap(links ?? [], path, Array.isArray(projects) ? projects : []);
    if (overlap) {
      setFolderError(overlap);
      return;
    }
    setPreview({ kind: 'reading', done: 0, total: 0 });
    const current = () => mounted.current && request === previewRequest.current;
    try {
      const reply = await api.syncPreviewFolder(path);
      if (!current()) return;
      setPreview(
        isFolderPreview(reply) ? { kind: 'result', result: reply } : { kind: 'error', message: "Couldn't read that folder." },
      );
    } catch (error) {
      if (current()) setPreview({ kind: 'error', message: errorMessage(error, "Couldn't read that folder.") });
    }
  }, [api, links, projects, mounted]);

  const result = preview.kind === 'result' ? preview.result : undefined;
  const allowanceLeft = previewAllowanceLeft(result);
  const toAdd = papersToAddNow(result, options.add_pdfs);
  const beforeYouLink = previewAllowanceText(result, options.add_pdfs, allowanceLeft);
  const projectChosen = selected !== undefined || newProject;
  const canSave =
    Boolean(folder) && !folderError && projectChosen && !saving && !offline && (settings || result !== undefined);

  const save = async () => {
    if (!folder || !projectChosen) return;
    setSaving(true);
    setProjectError(null);
    try {
      if (settings) {
        if (!link) return;
        await api.syncSetOptions(link.id, options);
      } else if (newProject) {
        await api.syncCreateLinkNewProject(folderName(folder), folder, options);
      } else {
        await api.syncCreateLink(selected as number, folder, options);
      }
      if (mounted.current) navigate('/sync');
    } catch (error) {
      const message = errorMessage(error, "Couldn't save that.");
      if (settings) showToast(message, { tone: 'error' });
      else if (!mounted.current) return;
      else if (newProject && !message.startsWith('The project')) setProjectError(message);
      else setFolderError(message);
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const stop = async () => {
    if (!link) return;
    setSaving(true);
    try {
      await api.syncRemoveLink(link.id);
      if (mounted.current) navigate('/sync');
    } catch (error) {
      if (mounted.current) setConfirmOpen(false);
      showToast(errorMessage(error, "Couldn't stop syncing that folder."), { tone: 'error' });
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const projectList = Array.isArray(projects) ? projects : undefined;
  const selectedName = !newProject ? projectList?.find((p) => p.id === selected)?.name : undefined;
  const saveLabel = settings ? 'Save' : toAdd > 0 ? `Link folder and add ${plural(toAdd, 'paper')}` : 'Link folder';

  let underFolder = null;
  if (folderError) {
    underFolder = (
      <p id="folder-error" role="alert" className="text-body-sm text-danger">
        {folderError}
      </p>
    );
  } else if (preview.kind === 'reading') {
    underFolder = (
      <Meter
        role="progressbar"
        label="Reading the PDFs in this folder"
        value={preview.total > 0 ? preview.done / preview.total : 0}
        caption={preview.total > 0 ? `Reading ${preview.done} of ${plural(preview.total, 'PDF')}` : 'Reading the folder…'}
      />
    );
  } else if (preview.kind === 'error') {
    underFolder = (
      <p role="alert" className="text-body-sm text-danger">
        {preview.message}
      </p>
    );
  } else if (result) {
    underFolder = (
      <p className="text-body-sm text-secondary">
        {plural(result.pdfs_found, 'PDF')} found in this folder and the folders inside it.
      </p>
    );
  }

  return (
    <>
      <TextLink href="/sync" back className="self-start">
        Back to sync folders
      </TextLink>
      <h1 className="text-h1 text-primary">{settings ? 'Folder settings' : 'Link a folder'}</h1>
      {linkMissing && <Callout variant="error">Couldn't read that linked folder on this computer.</Callout>}
      {!settings && projects === 'unavailable' && (
        <Callout variant="info">{projectsNote}</Callout>
      )}
      <Card variant="flat" className="flex flex-col gap-5">
        <div className="flex flex-col gap-2">
          <span id="folder-label" className="text-label-sm text-primary">
            Folder on this computer
          </span>
          <div className="flex items-center gap-2">
            <div
              role="textbox"
              aria-readonly="true"
              aria-labelledby="folder-label"
              aria-invalid={folderError ? true : undefined}
              aria-describedby={folderError ? 'folder-error' : undefined}
              className={mergeClasses(
                'flex h-9 min-w-0 flex-1 items-center overflow-hidden text-ellipsis whitespace-nowrap border bg-page px-3 font-mono text-code text-primary',
                folderError ? 'border-danger' : 'border-default',
              )}
            >
              {folder ? shortenHomePath(folder) : ''}
            </div>
            {!settings && (
              <Button variant="outline" size="md" loading={picking} onClick={() => void chooseFolder()}>
                Choose folder
              </Button>
            )}
          </div>
          {underFolder}
        </div>
        <Field label="Project" error={projectError}>
          {!settings && projects === undefined ? (
            <Skeleton shape="block" className="h-9" />
          ) : (
            <Select
              value={newProject ? 'new' : selected === undefined ? '' : String(selected)}
              disabled={settings || !projectList}
              onChange={(event) => {
                const value = event.target.value;
                setProjectError(null);
                setNewProject(value === 'new');
                if (value !== 'new') setSelected(Number(value));
              }}
            >
              {projectList?.map((project) => (
                <option key={project.id} value={String(project.id)}>
                  {project.name}
                </option>
              ))}
              {!settings && projectList && <option value="new">New project named after the folder</option>}
              {!projectList && selected !== undefined && <option value={String(selected)}>Project {selected}</option>}
            </Select>
          )}
        </Field>
        <div className="flex flex-col gap-4 border-t border-default pt-5">
          <OptionSwitch
            id="option-add-pdfs"
            label="Add the PDFs I put here to the project"
            text="Morsella reads each PDF on this computer to find its arXiv id or DOI, then adds that paper. Only the id is sent. Your files are never uploaded, moved, renamed or deleted."
            checked={options.add_pdfs}
            disabled={!folder}
            onChange={(on) => setOptions((prev) => ({ ...prev, add_pdfs: on }))}
          />
          <OptionSwitch
            id="option-mirror"
            label="Keep a copy of the project in this folder"
            text={'Adds a "Morsella" folder inside it with each paper\'s text, PDF and figures, your notes, and references.bib, kept up to date.'}
            checked={options.mirror}
            disabled={!folder}
            onChange={(on) => setOptions((prev) => ({ ...prev, mirror: on }))}
          />
          {/* Shown off until two-way files can be switched on here; the stored value is still sent back. */}
          <OptionSwitch
            id="option-files"
            label="Sync a Files folder both ways with the project's files"
            text="Not available yet."
            checked={false}
            disabled
            onChange={() => {}}
          />
        </div>
        {!settings && beforeYouLink && (
          <NoteBlock callout="box" tone="highlight" eyebrow="Before you link">
            {beforeYouLink}
          </NoteBlock>
        )}
        <div className="flex flex-wrap items-center justify-end gap-3">
          {settings && (
            <Button variant="danger" size="md" className="mr-auto" disabled={!link} onClick={() => setConfirmOpen(true)}>
              Stop syncing this folder
            </Button>
          )}
          <Button variant="outline" size="md" onClick={() => navigate('/sync')}>
            Cancel
          </Button>
          <Button variant="primary" size="md" loading={saving} disabled={!canSave} onClick={() => void save()}>
            {saveLabel}
          </Button>
        </div>
        {!settings && offline && (
          <p className="text-body-sm text-secondary">{selectedName ?? 'Linking a folder'} needs a connection.</p>
        )}
      </Card>
      <ConfirmDialog
        open={confirmOpen}
        title="Stop syncing this folder?"
        description="Your files in the folder are not touched, and the project in Morsella stays as it is."
        confirmLabel="Stop syncing"
        cancelLabel="Cancel"
        variant="danger"
        loading={saving}
        onConfirm={() => void stop()}
        onCancel={() => setConfirmOpen(false)}
      />
    </>
  );
}
