import type { ReactNode } from 'react';
import { controlId } from '../../lib/settingsFormat';

export function Card({ title, wide, children }: { title: string; wide?: boolean; children: ReactNode }) {
  return (
    <section className={`settings-card${wide ? ' wide' : ''}`} aria-label={title}>
      <header className="settings-card-head">{title}</header>
      <div className="settings-card-body">{children}</div>
    </section>
  );
}

export function Switch({
  checked,
  label,
  onToggle,
  disabled,
}: {
  checked: boolean;
  label: string;
  onToggle: () => void;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={`settings-switch${checked ? ' on' : ''}`}
      onClick={(event) => {
        event.stopPropagation();
        onToggle();
      }}
    >
      <span className="settings-switch-knob" />
    </button>
  );
}

/** Shown on a control whose setting nothing uses yet, so it never passes for working protection. */
export const NOT_AVAILABLE_TEXT = 'Not available in this version';
/** Shown on a control whose desktop service this desktop lacks. */
export const NOT_ON_THIS_DESKTOP_TEXT = 'Not available on this desktop';

export function SwitchRow({
  label,
  description,
  checked,
  onChange,
  unavailable,
  unavailableText = NOT_AVAILABLE_TEXT,
}: {
  label: string;
  description?: string;
  checked: boolean;
  onChange: (value: boolean) => void;
  unavailable?: boolean;
  unavailableText?: string;
}) {
  const toggle = () => {
    if (!unavailable) onChange(!checked);
  };
  return (
    <div className={`settings-row settings-switch-row${unavailable ? ' unavailable' : ''}`} onClick={toggle}>
      <div className="settings-row-text">
        <span className="settings-row-label">{label}</span>
        {description && <span className="settings-row-desc">{description}</span>}
        {unavailable && <span className="settings-row-unavailable">{unavailableText}</span>}
      </div>
      <Switch checked={checked && !unavailable} label={label} onToggle={toggle} disabled={unavailable} />
    </div>
  );
}

export function SelectRow({
  label,
  description,
  value,
  options,
  onChange,
}: {
  label: string;
  description?: string;
  value: string;
  options: [string, string][];
  onChange: (value: string) => void;
}) {
  const id = controlId('select', label);
  return (
    <div className="settings-row settings-select-row">
      <label className="settings-field-label" htmlFor={id}>{label}</label>
      {description && <span className="settings-row-desc">{description}</span>}
      <select id={id} className="settings-select" value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map(([optionValue, text]) => (
          <option key={optionValue} value={optionValue}>{text}</option>
        ))}
      </select>
    </div>
  );
}

export function TextRow({
  label,
  placeholder,
  value,
  onInput,
  unavailable,
}: {
  label: string;
  placeholder: string;
  value: string;
  onInput: (text: string) => void;
  unavailable?: boolean;
}) {
  const id = controlId('input', label);
  return (
    <div className={`settings-row settings-text-row${unavailable ? ' unavailable' : ''}`}>
      <label className="settings-field-label" htmlFor={id}>{label}</label>
      {unavailable && <span className="settings-row-unavailable">{NOT_AVAILABLE_TEXT}</span>}
      <input
        id={id}
        className="settings-input"
        type="text"
        placeholder={placeholder}
        value={unavailable ? '' : value}
        disabled={unavailable}
        onChange={(e) => {
          if (!unavailable) onInput(e.target.value);
        }}
      />
    </div>
  );
}

export function SettingsButton({
  children,
  onClick,
  type = 'button',
  disabled = false,
}: {
  children: ReactNode;
  onClick?: () => void;
  type?: 'button' | 'submit';
  disabled?: boolean;
}) {
  return (
    <button type={type} className="settings-btn" onClick={onClick} disabled={disabled}>
      {children}
    </button>
  );
}
