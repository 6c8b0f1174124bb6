import { useEffect, useState, type MouseEvent } from 'react';
import { appWindow } from '../ipc/bridge';
import { CrossIcon, MaximizeIcon, MinimizeIcon, RestoreIcon } from '../lib/icons';
import { useAppStore } from '../store/appStore';

export function TitleBar() {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let live = true;
    const refresh = () => void appWindow.isMaximized().then((value) => live && setMaximized(value));
    refresh();
    window.addEventListener('resize', refresh);
    return () => {
      live = false;
      window.removeEventListener('resize', refresh);
    };
  }, []);

  // With "Minimize to tray" the window only hides; the tray's "Show Window" brings it back.
  const close = () => (useAppStore.getState().preferences.minimize_to_tray_on_close === true ? appWindow.hide() : appWindow.close());
  const toggleMaximized = () => (maximized ? appWindow.unmaximize() : appWindow.maximize());
  const startDrag = (event: MouseEvent) => {
    if (event.button === 0 && event.detail < 2) appWindow.startDragging();
  };

  return (
    <header className="title-bar">
      <div className="title-bar-drag" data-pellora-drag-region="" onMouseDown={startDrag} onDoubleClick={toggleMaximized}>
        <span className="title-bar-name">Pellora</span>
      </div>
      <div className="title-bar-buttons">
        <button type="button" className="title-bar-button" aria-label="Minimize window" title="Minimize" onClick={() => appWindow.minimize()}>
          <MinimizeIcon size={14} />
        </button>
        <button
          type="button"
          className="title-bar-button"
          aria-label={maximized ? 'Restore down window' : 'Maximize window'}
          title={maximized ? 'Restore Down' : 'Maximize'}
          onClick={toggleMaximized}
        >
          {maximized ? <RestoreIcon size={13} /> : <MaximizeIcon size={13} />}
        </button>
        <button type="button" className="title-bar-button title-bar-close" aria-label="Close window" title="Close" onClick={close}>
          <CrossIcon size={14} />
        </button>
      </div>
    </header>
  );
}
