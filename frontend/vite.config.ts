import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The application's version has one home: project() in the top-level CMakeLists.txt.
function projectVersion(): string {
  const cmake = readFileSync(fileURLToPath(new URL('../CMakeLists.txt', import.meta.url)), 'utf8');
  const found = /project\(\s*pellora\s+VERSION\s+([0-9][0-9A-Za-z.+-]*)/.exec(cmake);
  if (!found) throw new Error('no project version in CMakeLists.txt');
  return found[1];
}

const worldAtlasFile = fileURLToPath(new URL('./node_modules/world-atlas/countries-110m.json', import.meta.url));

// The shell serves the outline beside the page; the script carries its own copy and never fetches it.
function worldOutline(): Plugin {
  return {
    name: 'pellora-world-outline',
    apply: 'build',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'world-110m.json', source: readFileSync(worldAtlasFile) });
    },
  };
}

export default defineConfig({
  plugins: [react(), worldOutline()],
  define: { __APP_VERSION__: JSON.stringify(projectVersion()) },
  resolve: {
    alias: {
      '@fontfiles': fileURLToPath(new URL('./node_modules/@fontsource-variable', import.meta.url)),
    },
  },
  build: {
    // Fonts go into the stylesheet as data: URLs so the window renders at once without network.
    assetsInlineLimit: () => true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // One script by design: the shell serves exactly four files.
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        // One stylesheet beside the script, both under the entry's name.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/unit/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    setupFiles: ['test/unit/setup.ts'],
  },
});
