// Text colours as the stylesheet sets them, composited over what lies beneath them, against the
// contrast that body text needs (WCAG AA, 4.5:1), in both themes.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const stylesDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../src/styles');
const stylesheet = ['index.css', 'screens.css']
  .map((name) => readFileSync(resolve(stylesDir, name), 'utf8'))
  .join('\n')
  .replace(/\/\*[\s\S]*?\*\/|@import[^;]*;/g, '');

type Theme = 'dark' | 'light';
type Rgba = [number, number, number, number];

/** The value of one property in the one innermost rule whose selector list reads exactly `selector`. */
function declared(selector: string, property: string): string {
  const values: string[] = [];
  for (const [, selectors, body] of stylesheet.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (selectors.trim().replace(/\s+/g, ' ') !== selector) continue;
    const found = new RegExp(`(?:^|;)\\s*${property}\\s*:\\s*([^;]+)`).exec(body);
    if (found) values.push(found[1].trim());
  }
  if (values.length !== 1) throw new Error(`${selector} { ${property} } is set ${values.length} times`);
  return values[0];
}

const THEME_RULE: Record<Theme, string> = { dark: ':root, :root.dark', light: ':root.light' };

function resolved(value: string, theme: Theme): string {
  const token = /^var\((--[\w-]+)\)$/.exec(value);
  return token ? declared(THEME_RULE[theme], token[1]) : value;
}

function parsed(colour: string): Rgba {
  const hex = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(colour);
  if (hex) {
    const [r, g, b] = [0, 2, 4].map((i) => parseInt(hex[1].slice(i, i + 2), 16));
    return [r, g, b, hex[2] ? parseInt(hex[2], 16) / 255 : 1];
  }
  const rgba = /^rgba?\(\s*(\d+),\s*(\d+),\s*(\d+)(?:,\s*([\d.]+))?\s*\)$/.exec(colour);
  if (rgba) return [Number(rgba[1]), Number(rgba[2]), Number(rgba[3]), rgba[4] === undefined ? 1 : Number(rgba[4])];
  throw new Error(`not a colour: ${colour}`);
}

const over = ([r, g, b, a]: Rgba, [R, G, B]: Rgba): Rgba => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a), 1];

function luminance([r, g, b]: Rgba): number {
  const linear = (c: number) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrast(a: Rgba, b: Rgba): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

/** Where a colour is set, or the value itself. */
type Layer = [selector: string, property: string] | string;
interface Pair {
  what: string;
  theme: Theme;
  text: Layer;
  /** Bottom first; each drawn over the ones before it. */
  beneath: Layer[];
}

const SURFACE: Layer = 'var(--color-surface)';
const pairs: Pair[] = [
  ...(['dark', 'light'] as Theme[]).flatMap((theme): Pair[] => [
    { what: 'drop-down value', theme, text: ['.settings-select, .settings-input', 'color'], beneath: [['.settings-select, .settings-input', 'background']] },
    { what: 'drop-down option', theme, text: ['.settings-select option', 'color'], beneath: [['.settings-select option', 'background']] },
    { what: 'settings tab label', theme, text: ['.settings-tab', 'color'], beneath: [['.settings-tabs', 'background']] },
  ]),
  // The narrow layout's connect bar: dark glass over the controls' surface in both themes.
  { what: 'connect bar location', theme: 'dark', text: ['.connect-bar-location', 'color'], beneath: [SURFACE, ['.connect-button', 'background']] },
  { what: 'connect bar location', theme: 'light', text: [':root.light .connect-bar-location', 'color'], beneath: [SURFACE, ['.connect-button', 'background']] },
];

function layerColour(layer: Layer, theme: Theme): Rgba {
  return parsed(resolved(typeof layer === 'string' ? layer : declared(...layer), theme));
}

describe('text contrast', () => {
  it.each(pairs)('$what in $theme reaches 4.5:1', ({ theme, text, beneath }) => {
    const ground = beneath.map((layer) => layerColour(layer, theme)).reduce((below, layer) => over(layer, below));
    expect(contrast(over(layerColour(text, theme), ground), ground)).toBeGreaterThanOrEqual(4.5);
  });

  it('measures as WCAG does', () => {
    expect(contrast(parsed('#ffffff'), parsed('#000000'))).toBeCloseTo(21, 5);
    expect(contrast(parsed('#767676'), parsed('#ffffff'))).toBeCloseTo(4.54, 2);
    // The light theme's dim text on the dark glass bar: what could not be read.
    const bar = over(parsed('rgba(18, 18, 24, 0.8)'), parsed('#ffffff'));
    expect(contrast(parsed('#475569'), bar)).toBeLessThan(1.5);
  });
});
