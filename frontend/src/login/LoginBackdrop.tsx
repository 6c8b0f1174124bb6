import { useState } from 'react';

interface Particle {
  left: number;
  top: number;
  size: number;
  delay: number;
  duration: number;
}

const PARTICLE_COUNT = 24;

function randomParticles(): Particle[] {
  return Array.from({ length: PARTICLE_COUNT }, () => ({
    left: Math.random() * 100,
    top: Math.random() * 100,
    size: 1 + Math.random() * 3,
    delay: Math.random() * 6,
    duration: 4 + Math.random() * 4,
  }));
}

export function LoginBackdrop() {
  const [particles] = useState(randomParticles);
  return (
    <div className="login-backdrop" aria-hidden="true">
      <div className="login-grid" />
      <div className="login-glow login-glow-a" />
      <div className="login-glow login-glow-b" />
      <div className="login-glow login-glow-c" />
      {particles.map((p, i) => (
        <span
          key={i}
          className="login-particle"
          style={{
            left: `${p.left}%`,
            top: `${p.top}%`,
            width: `${p.size}px`,
            height: `${p.size}px`,
            animationDelay: `${p.delay}s`,
            animationDuration: `${p.duration}s`,
          }}
        />
      ))}
    </div>
  );
}
