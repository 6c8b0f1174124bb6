import { Route, Routes } from 'react-router';
import { HomeScreen } from '../screens/home/HomeScreen';
import { ServersScreen } from '../screens/servers/ServersScreen';
import { SettingsScreen } from '../screens/settings/SettingsScreen';

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<HomeScreen />} />
      <Route path="/servers" element={<ServersScreen />} />
      <Route path="/settings" element={<SettingsScreen />} />
      <Route path="*" element={null} />
    </Routes>
  );
}
