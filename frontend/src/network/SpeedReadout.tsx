import { GlobeIcon } from '../lib/icons';

export function SpeedReadout({ downSpeed, upSpeed }: { downSpeed: string; upSpeed: string }) {
  return (
    <div className="speed-readout">
      <GlobeIcon size={28} className="speed-readout-globe" />
      <div className="speed-readout-figure">
        <span className="speed-readout-value" data-testid="down-speed">{downSpeed}</span>
        <span className="speed-readout-label">↓ DOWN</span>
      </div>
      <div className="speed-readout-figure">
        <span className="speed-readout-value" data-testid="up-speed">{upSpeed}</span>
        <span className="speed-readout-label">↑ UP</span>
      </div>
    </div>
  );
}
