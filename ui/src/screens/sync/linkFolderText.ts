// The wording and small rules of linking a folder: which project the address
// asks for, whether a chosen folder overlaps a linked one, the new project's
// name, and what adding the folder's PDFs would cost.
import type { FolderPreview, Project, SyncLink } from '../../bridge';
import { plural } from '../../lib/format';

/** The `project` query as a project id: only a whole positive number counts ("0", "abc", "12abc" select nothing). */
export function projectFromQuery(value: string | null | undefined): number | undefined {
  if (typeof value !== 'string' || !/^[0-9]+$/.test(value)) return undefined;
  const id = Number(value);
  return Number.isSafeInteger(id) && id > 0 ? id : undefined;
}

const trimSeparators = (path: string) => path.replace(/[/\\]+$/, '');

/**
 * Why the chosen folder cannot be linked because of an existing link, or
 * nothing. Paths are compared as text (letter case counts), without their
 * trailing separators; the first link in list order that overlaps decides.
 */
export function findLinkOverlap(
  links: readonly SyncLink[],
  chosen: string,
  projects: readonly Pick<Project, 'id' | 'name'>[] = [],
): string | null {
  const path = trimSeparators(chosen);
  for (const link of links) {
    const linked = trimSeparators(link.folder);
    if (path === linked) {
      const project = projects.find((p) => p.id === link.project_id);
      return project ? `This folder is already linked to ${project.name}` : 'This folder is already linked';
    }
    if (path.startsWith(`${linked}/`) || path.startsWith(`${linked}\\`)) {
      return 'That folder is inside a folder that is already linked.';
    }
    if (linked.startsWith(`${path}/`) || linked.startsWith(`${path}\\`)) {
      return 'That folder contains a folder that is already linked.';
    }
  }
  return null;
}

/** The folder's last non-empty segment ("/home/u/My Papers/" → "My Papers"), else the whole path. */
export function folderName(path: string): string {
  const segments = path.split(/[/\\]/).filter((segment) => segment.length > 0);
  return segments.length > 0 ? (segments[segments.length - 1] as string) : path;
}

export const isFolderPreview = (value: unknown): value is FolderPreview =>
  typeof value === 'object' && value !== null && typeof (value as FolderPreview).pdfs_found === 'number';

/** How many more papers the allowance takes this month (never below 0), or nothing when it is not known. */
export function previewAllowanceLeft(preview: FolderPreview | null | undefined): number | undefined {
  const remaining = preview?.allowance?.remaining;
  return typeof remaining === 'number' ? Math.max(0, remaining) : undefined;
}

/** The papers that linking would add at once: the new ones, as far as the allowance reaches. */
export function papersToAddNow(preview: FolderPreview | null | undefined, addPdfs: boolean): number {
  if (!preview || !addPdfs) return 0;
  const left = previewAllowanceLeft(preview);
  return left === undefined ? preview.new_to_library : Math.min(preview.new_to_library, left);
}

const isAre = (count: number) => (count === 1 ? 'is' : 'are');

/** The "Before you link" text, or nothing when there is no preview or PDFs are not added. */
export function previewAllowanceText(
  preview: FolderPreview | null | undefined,
  addPdfs: boolean,
  allowanceLeft: number | undefined,
): string | null {
  if (!preview || !addPdfs) return null;
  if (preview.pdfs_found === 0) {
    return 'There are no PDFs in this folder yet. PDFs you add to it later will be picked up.';
  }
  const fresh = preview.new_to_library;
  const known = preview.in_library;
  const alreadyIn = `The other ${known} ${isAre(known)} already in the library and free to add.`;
  const limit = preview.allowance?.limit;
  const sentences: string[] = [];
  if (fresh === 0) {
    sentences.push(`${plural(known, 'of these PDF')} ${isAre(known)} already in the library and free to add.`);
  } else if (allowanceLeft === undefined || typeof limit !== 'number') {
    sentences.push(
      `${fresh} of these PDFs ${isAre(fresh)} new to Morsella and will use papers from your monthly allowance.`,
      alreadyIn,
    );
  } else if (fresh > allowanceLeft) {
    sentences.push(
      `${fresh} of these PDFs are new to Morsella. You can add ${allowanceLeft} more this month, so ${allowanceLeft} will be added now and the other ${fresh - allowanceLeft} will wait for your allowance to renew.`,
    );
    if (known > 0) sentences.push(alreadyIn);
  } else {
    const plan = preview.allowance?.plan_name ? ` on the ${preview.allowance.plan_name} plan` : '';
    sentences.push(
      `${fresh} of these PDFs ${isAre(fresh)} new to Morsella and will use ${fresh} of the ${limit} papers you can add this month${plan}.`,
      alreadyIn,
    );
  }
  if (preview.unchecked > 0) sentences.push(`${plural(preview.unchecked, 'DOI')} can't be checked against the library until added.`);
  if (preview.need_help > 0) sentences.push(`${preview.need_help} will need your help to identify.`);
  return sentences.join(' ');
}
