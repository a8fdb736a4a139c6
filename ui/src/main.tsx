import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { HashRouter } from 'react-router';
import { App } from './app/App';
import { applyTheme } from './app/theme';
import { desktopApi } from './bridge';
import './styles/index.css';

// The theme is set before the first drawing, so a dark page never flashes light.
applyTheme();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <HashRouter>
        <App api={desktopApi} />
      </HashRouter>
    </StrictMode>,
  );
}
