// The program's processes (the program and its web processes), found by the home folder it runs
// in, with their resident memory now and at its peak, in KiB.
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';

const kb = (status, field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);

export function programProcesses(homeDir) {
  const processes = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const status = readFileSync(`/proc/${entry}/status`, 'utf8');
      processes.set(Number(entry), { pid: Number(entry), ppid, rss: kb(status, 'VmRSS'), peak: kb(status, 'VmHWM'), exe: readlinkSync(`/proc/${entry}/exe`) });
    } catch {
      // gone, or not ours to read
    }
  }
  const root = [...processes.keys()].find((pid) => {
    try {
      return (
        processes.get(pid).exe.endsWith('/velumora') &&
        readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${homeDir}`)
      );
    } catch {
      return false;
    }
  });
  if (!root) return [];
  const found = [];
  const walk = (pid) => {
    found.push(processes.get(pid));
    for (const [child, p] of processes) if (p.ppid === pid) walk(child);
  };
  walk(root);
  return found;
}

// The resident memory of the program and all its web processes together, or null.
export function programMemoryKb(homeDir) {
  const found = programProcesses(homeDir);
  return found.length === 0 ? null : found.reduce((sum, p) => sum + p.rss, 0);
}

// The page's web process: its memory now and at its peak.
export function webProcessMemoryKb(homeDir) {
  const web = programProcesses(homeDir).find((p) => p.exe.endsWith('/WebKitWebProcess'));
  return web ? { rss: web.rss, peak: web.peak } : null;
}
