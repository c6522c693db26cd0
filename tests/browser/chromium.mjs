// Debian's Chromium, headless, as every page test and benchmark starts it: without the
// background connections that this machine's closed network refuses.
import { chromium } from "playwright-core";

export const kChromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// A browser context with its own profile directory `userDataDir`.
export function launchChromium(userDataDir, options = {}) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    args: kChromiumFlags,
    headless: true,
    ...options,
  });
}
