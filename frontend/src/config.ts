// Outside services the page probes itself; build settings (VITE_* at build time) with public defaults.
// The window's content security policy must allow exactly these two origins in connect-src.
export const CONNECTIVITY_CHECK_BASE: string =
  import.meta.env.VITE_CONNECTIVITY_CHECK_BASE ?? 'https://connectivitycheck.gstatic.com';
export const HTTP_TEST_BASE: string = import.meta.env.VITE_HTTP_TEST_BASE ?? 'https://httpbin.org';
