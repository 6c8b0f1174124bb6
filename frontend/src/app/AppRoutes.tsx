import { Route, Routes } from 'react-router';
import { Dashboard } from '../screens/Dashboard';
import { ServerList } from '../screens/ServerList';
import { Settings } from '../screens/Settings';

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<Dashboard />} />
      <Route path="/servers" element={<ServerList />} />
      <Route path="/settings" element={<Settings />} />
      <Route path="*" element={null} />
    </Routes>
  );
}
