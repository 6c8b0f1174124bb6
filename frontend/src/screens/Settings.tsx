export function Settings() {
  return <div className="screen-placeholder" data-screen="Settings" />;
}
