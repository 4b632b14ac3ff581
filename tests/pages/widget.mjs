// Helpers for the widget page tests: view fixtures and a page opened at the agent's window size.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fixturesDir } from './harness.mjs';

/** A fresh copy of tests/fixtures/views/<name>.json. */
export function view(name, changes = {}) {
  const v = JSON.parse(readFileSync(join(fixturesDir, 'views', `${name}.json`), 'utf8'));
  return { ...v, ...changes };
}

/** The window size the agent gives a view (bar or card, status strip, panel, 4 px margins). */
export function windowSize(v) {
  let height = v.pillHeight;
  if (['busy', 'done', 'notice'].includes(v.phase) || v.liveText !== null) height += 42;
  let width = v.pillWidth;
  if (v.consultation || v.pageAudio || v.history || v.menu) {
    width = Math.max(width, 300);
    height += v.panelHeight + 6;
  }
  return { width: Math.ceil(width + 8), height: Math.ceil(height + 8) };
}

/**
 * Opens index.html with `v` as the answer of current_view and waits for its first drawing.
 * Every command the page may call without caring for the answer answers null.
 */
export async function openWidget(h, v, options = {}) {
  const answers = { current_view: v, ...quietCommands(), ...(options.answers || {}) };
  const p = await h.open('index.html', { ...options, answers, viewport: options.viewport || windowSize(v) });
  await p.waitForInvoke('current_view');
  await p.page.waitForFunction(() => document.getElementById('title').textContent !== '' || document.getElementById('chip').textContent !== '');
  return p;
}

/** Draws `v` through the view event and resizes the page the way the agent resizes the window. */
export async function show(p, v, { resize = true } = {}) {
  if (resize) await p.page.setViewportSize(windowSize(v));
  await p.emit('view', v);
}

const quiet = [
  'set_chip_width', 'show_mode_menu', 'toggle_history', 'toggle_dossier', 'toggle_page_audio', 'toggle_pause',
  'toggle_recording', 'add_note', 'prepare_exam', 'add_patient_record', 'add_capture', 'pick_files',
  'show_reports_menu', 'insert_report_button', 'dismiss', 'copy_pending', 'insert_pending', 'retry_transcription',
  'write_normal_exam', 'begin_editing', 'edit_pending', 'dismiss_card', 'open_web_app', 'pill_clicked',
  'show_app_menu', 'menu_pick', 'close_menu', 'begin_input', 'end_input', 'leave_consultation', 'remove_note',
  'begin_note_edit', 'end_note_edit', 'close_page_audio', 'choose_consultation', 'delete_reports', 'set_shape',
];
function quietCommands() {
  return Object.fromEntries(quiet.map((name) => [name, null]));
}

/** The commands invoked so far, without the poll and the reports of the chip and the boxes, as [name, args] pairs. */
export async function commands(p) {
  await p.settle();
  const reports = ['current_view', 'set_chip_width', 'set_shape'];
  return p.calls
    .filter((c) => c.kind === 'invoke' && !reports.includes(c.name))
    .map((c) => [c.name, c.args]);
}

/** Page errors, leaving out the missing logo (the logo asset is not part of these tests). */
export function pageErrors(p) {
  return p.errors.filter((e) => !/logo\.png/.test(e));
}
