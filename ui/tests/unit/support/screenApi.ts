// A command table for a screen under test: online, signed out, events sent
// by the test, and whatever commands the test gives it on top.
import { act } from '@testing-library/react';
import { desktopApi, type DesktopApi } from '../../../src/bridge';

export function screenApi(commands: Partial<DesktopApi>) {
  let emit: (event: unknown) => void = () => {};
  const api: DesktopApi = {
    ...desktopApi,
    connectivityState: () => Promise.resolve('online'),
    sessionState: () => Promise.resolve({ state: 'signed_out' }),
    onEvent: (handler) => {
      emit = handler as (event: unknown) => void;
      return Promise.resolve(() => {});
    },
    ...commands,
  };
  return { api, emit: (event: unknown) => act(() => emit(event)) };
}
