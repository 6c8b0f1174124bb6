export function Dashboard() {
  return <div className="screen-placeholder" data-screen="Dashboard" />;
}
