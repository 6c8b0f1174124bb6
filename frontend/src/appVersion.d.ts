// Replaced at build time with the project version from CMakeLists.txt (vite.config.ts).
declare const __APP_VERSION__: string;
