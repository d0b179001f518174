// The app's mark, drawn inline so that the header needs no request of its own (the icon file
// outside the hashed assets is fetched anew on every visit).
export function Logo({ className }: { className?: string }) {
  return (
    <svg viewBox="0 0 128 128" aria-hidden className={className}>
      <defs>
        <linearGradient id="lm-logo" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#4f7cff" />
          <stop offset="1" stopColor="#7a3cf0" />
        </linearGradient>
      </defs>
      <rect x="4" y="4" width="120" height="120" rx="28" fill="url(#lm-logo)" />
      <path
        d="M36 42a8 8 0 0 1 8-8h14l8 8h18a8 8 0 0 1 8 8v36a8 8 0 0 1-8 8H44a8 8 0 0 1-8-8z"
        fill="#fff"
        fillOpacity="0.25"
      />
      <path d="M54 52v32l26-16z" fill="#fff" stroke="#fff" strokeWidth="6" strokeLinejoin="round" />
    </svg>
  );
}
