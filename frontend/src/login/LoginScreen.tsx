import { useEffect, useState, type FormEvent, type MouseEvent } from 'react';
import { listen } from '../ipc/bridge';
import { finishOAuthFlow, login, signup, startOAuthFlow } from '../ipc/commands';
import type { UserProfile } from '../ipc/types';
import { authCodeFrom, errorText } from '../lib/deepLink';
import { AppleIcon, ArrowRightIcon, CrossIcon, EyeIcon, EyeOffIcon, GoogleIcon } from '../lib/icons';
import { LatencyChart } from '../network/LatencyChart';
import { NetworkStatusLine } from '../network/NetworkStatusLine';
import { SpeedReadout } from '../network/SpeedReadout';
import { useNetworkStatus } from '../network/useNetworkStatus';
import { useAppStore } from '../store/appStore';
import { LoginBackdrop } from './LoginBackdrop';

const WAITING_FOR_BROWSER = 'Waiting for browser...';

export function LoginScreen() {
  const setUser = useAppStore((s) => s.setUser);
  const network = useNetworkStatus();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);
  const [signUpMode, setSignUpMode] = useState(false);
  const [showPassword, setShowPassword] = useState(false);
  const waitingForBrowser = busy && status === WAITING_FOR_BROWSER;

  useEffect(() => {
    const signedIn = (profile: UserProfile) => setUser(profile);
    const onDeepLink = async (payload: unknown) => {
      console.log('Deep link payload received:', payload);
      setBusy(true);
      setStatus('Completing secure login...');
      const code = authCodeFrom(payload);
      if (code === null) {
        setError('No authorization code received from provider');
      } else {
        try {
          signedIn(await finishOAuthFlow(code));
        } catch (e) {
          setError(errorText(e));
        }
      }
      setBusy(false);
      setStatus('');
    };
    let unlisten: (() => void) | undefined;
    let unmounted = false;
    listen<unknown>('oauth-callback', (payload) => void onDeepLink(payload))
      .then((off) => (unmounted ? off() : (unlisten = off)))
      .catch((e) => console.error('Failed to listen for oauth-callback:', e));
    return () => {
      unmounted = true;
      unlisten?.();
    };
  }, [setUser]);

  // The click re-renders the button as the form's submit before its default action runs: without
  // preventDefault the cancel would send the password form.
  const cancelBrowserWait = (event: MouseEvent) => {
    event.preventDefault();
    setBusy(false);
    setStatus('');
    setError('');
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (waitingForBrowser) return;
    setError('');
    setBusy(true);
    try {
      setUser(await (signUpMode ? signup(email, password) : login(email, password)));
    } catch (e) {
      setError(errorText(e));
    }
    setBusy(false);
  };

  const startBrowserSignIn = async (provider: 'apple' | 'google') => {
    setBusy(true);
    setStatus(WAITING_FOR_BROWSER);
    try {
      await startOAuthFlow(provider);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
      setStatus('');
    }
  };

  const submitLabel = busy ? status || 'Please wait...' : signUpMode ? 'Create Account' : 'Sign In';

  return (
    <div className="login-screen">
      <LoginBackdrop />
      <div className="login-layout">
        <div className="login-card">
          <div className="login-card-content">
            <div className="brand">
              <span className="brand-mark" />
              <span className="brand-name">Pellora</span>
            </div>
            <h1 className="login-heading">{signUpMode ? 'Create account' : 'Welcome back'}</h1>
            <p className="login-subheading">
              {signUpMode
                ? 'Start securing your digital footprint today.'
                : 'Secure your digital footprint. Login to access premium servers.'}
            </p>
            <form className="login-form" onSubmit={submit}>
              <label className="field-label" htmlFor="login-email">Email address</label>
              <input
                id="login-email"
                className="field-input"
                type="email"
                required
                placeholder="you@example.com"
                autoComplete="email"
                value={email}
                onChange={(e) => setEmail(e.target.value)}
              />
              <label className="field-label" htmlFor="login-password">Password</label>
              <div className="password-field">
                <input
                  id="login-password"
                  className="field-input"
                  type={showPassword ? 'text' : 'password'}
                  required
                  minLength={6}
                  placeholder="Enter your password"
                  autoComplete={signUpMode ? 'new-password' : 'current-password'}
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                />
                <button
                  type="button"
                  className="password-toggle"
                  aria-label={showPassword ? 'Hide password' : 'Show password'}
                  onClick={() => setShowPassword((v) => !v)}
                >
                  {showPassword ? <EyeOffIcon size={16} /> : <EyeIcon size={16} />}
                </button>
              </div>
              <div className="login-error-area" aria-live="polite">
                {error && <div className="login-error" role="alert">{error}</div>}
              </div>
              <button
                type={waitingForBrowser ? 'button' : 'submit'}
                className="login-submit"
                disabled={busy && !waitingForBrowser}
                aria-busy={busy}
                onClick={waitingForBrowser ? cancelBrowserWait : undefined}
              >
                <span>{submitLabel}</span>
                {waitingForBrowser ? <CrossIcon size={14} /> : !busy && <ArrowRightIcon size={14} />}
              </button>
            </form>
            <div className="login-divider"><span>Or continue with</span></div>
            <div className="provider-buttons">
              <button
                type="button"
                className="provider-button"
                aria-label="Continue with Apple"
                disabled={busy}
                onClick={() => void startBrowserSignIn('apple')}
              >
                <AppleIcon size={16} /> Apple
              </button>
              <button
                type="button"
                className="provider-button"
                aria-label="Continue with Google"
                disabled={busy}
                onClick={() => void startBrowserSignIn('google')}
              >
                <GoogleIcon size={16} /> Google
              </button>
            </div>
            <div className="login-footer">
              {waitingForBrowser ? (
                <button type="button" className="link-button" onClick={cancelBrowserWait}>Cancel Login</button>
              ) : (
                <>
                  <span>{signUpMode ? 'Already have an account?' : "Don't have an account?"}</span>{' '}
                  <button
                    type="button"
                    className="link-button"
                    onClick={() => {
                      setSignUpMode((v) => !v);
                      setError('');
                    }}
                  >
                    {signUpMode ? 'Sign in' : 'Sign up now'}
                  </button>
                </>
              )}
            </div>
          </div>
        </div>
        <div className="login-visual">
          <NetworkStatusLine quality={network.networkQuality} />
          <LatencyChart history={network.latencyHistory} latencyMs={network.latencyMs} />
          <SpeedReadout downSpeed={network.downSpeed} upSpeed={network.upSpeed} />
        </div>
      </div>
    </div>
  );
}
