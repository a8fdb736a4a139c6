export { desktopApi, onEvent, type DesktopApi, type SitePage } from './api';
export { AppProvider, useApi, useApp, useAppEvent, useReach, useSession, type AppContextValue, type AppEventHandler } from './AppProvider';
export { DEFAULT_ERROR_MESSAGE, errorCode, errorMessage } from './errors';
export { invokeCommand } from './platform';
export type * from './types';
