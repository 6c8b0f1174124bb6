import { describe, expect, it } from 'vitest';
import { latencyColor, latencyFor, latencyText, loadColor, loadPercent, statusColor } from '../../src/lib/serverFigures';
import { chartGeometry, HISTORY_LENGTH, pushSample, qualityFor, rateText } from '../../src/network/figures';
import { resolveTheme } from '../../src/lib/theme';
import { authCodeFrom } from '../../src/lib/deepLink';

describe('server figures', () => {
  it.each([
    [0, 100, 0],
    [49, 100, 49],
    [1, 3, 33],
    [2, 3, 67],
    [5, 0, 0],
    [5, -1, 0],
    [150, 100, 150],
  ])('load of %i/%i is %i%%', (current, max, percent) => {
    expect(loadPercent({ current_clients: current, max_clients: max })).toBe(percent);
  });

  it.each([
    [0, '#10b981'],
    [49, '#10b981'],
    [50, '#f59e0b'],
    [79, '#f59e0b'],
    [80, '#ef4444'],
    [100, '#ef4444'],
  ])('load %i%% is coloured %s', (percent, color) => {
    expect(loadColor(percent)).toBe(color);
  });

  it.each([
    [undefined, '#52525b', '--'],
    [0, '#10b981', '0ms'],
    [49, '#10b981', '49ms'],
    [50, '#f59e0b', '50ms'],
    [149, '#f59e0b', '149ms'],
    [150, '#ef4444', '150ms'],
  ])('latency %s is coloured %s and reads %s', (ms, color, text) => {
    expect(latencyColor(ms)).toBe(color);
    expect(latencyText(ms)).toBe(text);
  });

  it('finds the latency by server id only', () => {
    const latencies = [
      { server_id: 'a', latency_ms: 12 },
      { server_id: 'b', latency_ms: 0 },
    ];
    expect(latencyFor('b', latencies)).toBe(0);
    expect(latencyFor('c', latencies)).toBeUndefined();
  });

  it.each([
    ['online', '#3b82f6'],
    ['degraded', '#ef4444'],
    ['maintenance', '#71717a'],
    ['Online', '#71717a'],
  ])('status %s is coloured %s', (status, color) => {
    expect(statusColor(status)).toBe(color);
  });
});

describe('network figures', () => {
  it.each([
    [0, '0B/s'],
    [512.4, '512B/s'],
    [1023, '1023B/s'],
    [1024, '1.0KB/s'],
    [1536, '1.5KB/s'],
    [1048575, '1024.0KB/s'],
    [1048576, '1.0MB/s'],
    [5 * 1048576, '5.0MB/s'],
  ])('rate %f reads %s', (rate, text) => {
    expect(rateText(rate)).toBe(text);
  });

  it.each([
    [12, 'good'],
    [99.6, 'good'],
    [100, 'degraded'],
    [850, 'degraded'],
  ])('a check of %f ms is %s', (ms, quality) => {
    expect(qualityFor(ms)).toBe(quality);
  });

  it('keeps only the last 32 samples', () => {
    let history = new Array(HISTORY_LENGTH).fill(0);
    for (let i = 1; i <= 40; i += 1) history = pushSample(history, i);
    expect(history).toHaveLength(32);
    expect(history[0]).toBe(9);
    expect(history[31]).toBe(40);
  });

  it('draws nothing for a history of zeros', () => {
    expect(chartGeometry(new Array(32).fill(0))).toEqual({ line: '', area: '', min: 0, avg: 0, max: 0 });
  });

  it('scales to 1.2 times the maximum and keeps zeros on the baseline', () => {
    const history = new Array(32).fill(0);
    history[30] = 50;
    history[31] = 100;
    const chart = chartGeometry(history);
    const points = chart.line.split(' ');
    expect(points).toHaveLength(32);
    expect(points[0]).toBe('M0.0,80.0');
    expect(points[1]).toBe('L10.3,80.0');
    expect(points[30]).toBe('L309.7,46.7');
    expect(points[31]).toBe('L320.0,13.3');
    expect(chart.area).toBe(`${chart.line} L320,80 L0,80 Z`);
    expect([chart.min, chart.avg, chart.max]).toEqual([50, 75, 100]);
  });
});

describe('theme choice', () => {
  it.each([
    ['dark', false, 'dark'],
    ['dark', true, 'dark'],
    ['light', true, 'light'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['solarized', true, 'dark'],
    ['solarized', false, 'light'],
    [undefined, true, 'dark'],
  ])('theme %s with a dark system %s is %s', (theme, systemDark, applied) => {
    expect(resolveTheme(theme, systemDark)).toBe(applied);
  });
});

describe('deep-link code', () => {
  it.each([
    ['pellora://auth/callback?code=abc123', 'abc123'],
    ['pellora://auth/callback?state=x&code=a%2Fb', 'a/b'],
    ['pellora://auth/callback', null],
    ['pellora://auth/callback?code=', null],
    ['not a url', null],
    [42, null],
    [null, null],
  ])('payload %s carries %s', (payload, code) => {
    expect(authCodeFrom(payload)).toBe(code);
  });
});
