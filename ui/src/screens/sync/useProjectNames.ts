// Project names for the link cards: first those the saved papers carry (they
// work offline), then the account's own list on top. Either may fail; the
// map is published once, after both have settled.
import { useEffect, useState } from 'react';
import { useApi, type DesktopApi } from '../../bridge';

export type ProjectNames = ReadonlyMap<number, string>;

function addNames(names: Map<number, string>, projects: unknown) {
  if (!Array.isArray(projects)) return;
  for (const project of projects) {
    if (typeof project?.id === 'number' && typeof project?.name === 'string') names.set(project.id, project.name);
  }
}

export async function loadProjectNames(api: DesktopApi): Promise<Map<number, string>> {
  const names = new Map<number, string>();
  try {
    const storage = await api.offlineStorage();
    for (const paper of Array.isArray(storage?.papers) ? storage.papers : []) addNames(names, paper?.projects);
  } catch {
    // Names from the account may still come.
  }
  try {
    addNames(names, await api.projectsList());
  } catch {
    // Signed out or offline: the saved papers' names are all there is.
  }
  return names;
}

export function useProjectNames(): ProjectNames {
  const api = useApi();
  const [names, setNames] = useState<ProjectNames>(() => new Map());
  useEffect(() => {
    let shown = true;
    void loadProjectNames(api).then((loaded) => {
      if (shown) setNames(loaded);
    });
    return () => {
      shown = false;
    };
  }, [api]);
  return names;
}
