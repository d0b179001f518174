/// <reference types="vite/client" />

// The online setup guide's address; "{lang}" stands for the page's language code.
declare const __SETUP_GUIDE_URL__: string;
