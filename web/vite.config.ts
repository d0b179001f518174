import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The online setup guide; "{lang}" becomes the page's language code. Set by the build
// (LUMADORA_SETUP_GUIDE_URL) so that a release can point at its own documentation.
const setupGuideURL =
  process.env.LUMADORA_SETUP_GUIDE_URL || "https://www.lumadora.invalid/{lang}/docs/setup";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    __SETUP_GUIDE_URL__: JSON.stringify(setupGuideURL),
  },
  build: {
    // One script and one stylesheet (the app has no dynamic imports); fonts and the icon stay
    // files of their own so that the browser caches them apart from the code.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
