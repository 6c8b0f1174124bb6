export function ServerList() {
  return <div className="screen-placeholder" data-screen="ServerList" />;
}
