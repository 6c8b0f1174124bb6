import type { NetworkQuality } from './figures';
import { QUALITY_LOOK } from './figures';

export function NetworkStatusLine({ quality }: { quality: NetworkQuality }) {
  const look = QUALITY_LOOK[quality];
  return (
    <div className="net-status-line" data-quality={quality} style={{ color: look.color }}>
      <span className="net-status-dot" style={{ background: look.color }} />
      <span className="net-status-text">{look.text}</span>
    </div>
  );
}
