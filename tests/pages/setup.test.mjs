// The set-up page: rows and summary drawn from setup_status, its buttons, its refresh timer.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fail, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const row = (id, state, action = null, title = `Titre ${id}`, detail = `Détail ${id}`) => ({
  id,
  title,
  state,
  detail,
  action,
});

async function rows(p) {
  return p.page.$$eval('#checks li', (items) =>
    items.map((li) => ({
      state: li.className,
      mark: li.querySelector('.mark').textContent,
      title: li.querySelector('.title').textContent,
      detail: li.querySelector('.detail').textContent,
      button: li.querySelector('button')?.textContent ?? null,
      ghost: li.querySelector('button')?.classList.contains('ghost') ?? null,
    })),
  );
}

const summary = (p) => p.page.locator('#summary').textContent();

test('summary text counts the rows to do', async () => {
  const cases = [
    { name: 'nothing to do', rows: [row('a', 'ok'), row('b', 'optional', 'Activer')], text: 'Tout est prêt pour dicter.' },
    { name: 'one to do', rows: [row('a', 'todo', 'Se connecter'), row('b', 'ok')], text: '1 point à régler' },
    {
      name: 'three to do',
      rows: [row('a', 'todo'), row('b', 'todo'), row('c', 'optional'), row('d', 'todo')],
      text: '3 points à régler',
    },
    { name: 'empty list', rows: [], text: 'Tout est prêt pour dicter.' },
  ];
  for (const c of cases) {
    const p = await h.open('setup.html', { answers: { setup_status: c.rows } });
    await p.waitForInvoke('setup_status');
    await p.page.waitForFunction(() => document.getElementById('summary').textContent !== '');
    assert.equal(await summary(p), c.text, c.name);
    assert.equal((await rows(p)).length, c.rows.length, c.name);
    await p.close();
  }
});

test('rows show their state, texts as plain text, and buttons only for an action', async () => {
  const p = await h.open('setup.html', {
    answers: {
      setup_status: [
        row('account', 'todo', 'Se connecter', 'Compte Tavorin', 'Non connecté'),
        row('microphone', 'ok', null, 'Microphone', 'Micro par défaut'),
        row('extension', 'optional', 'Installer', 'Extension', 'Navigateur'),
        row('autostart', 'ok', '', '<b>Lancer</b> & ouvrir', '<img src=x onerror=alert(1)>'),
      ],
    },
  });
  await p.page.locator('#checks li').nth(3).waitFor();
  assert.deepEqual(await rows(p), [
    { state: 'todo', mark: '!', title: 'Compte Tavorin', detail: 'Non connecté', button: 'Se connecter', ghost: false },
    { state: 'ok', mark: '✓', title: 'Microphone', detail: 'Micro par défaut', button: null, ghost: null },
    { state: 'optional', mark: '–', title: 'Extension', detail: 'Navigateur', button: 'Installer', ghost: true },
    {
      state: 'ok',
      mark: '✓',
      title: '<b>Lancer</b> & ouvrir',
      detail: '<img src=x onerror=alert(1)>',
      button: null,
      ghost: null,
    },
  ]);
  assert.equal(await p.page.locator('#checks img, #checks b').count(), 0, 'markup is never parsed');
  const colours = await p.page.$$eval('#checks .mark', (marks) => marks.map((m) => getComputedStyle(m).backgroundColor));
  assert.deepEqual(colours.slice(0, 3), ['rgb(196, 54, 43)', 'rgb(29, 122, 58)', 'rgb(168, 98, 0)']);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('before the first answer the list and the summary are empty', async () => {
  let release;
  const pending = new Promise((ok) => (release = ok));
  const p = await h.open('setup.html', { answers: { setup_status: () => pending } });
  await p.waitForInvoke('setup_status');
  assert.equal(await p.page.locator('#checks li').count(), 0);
  assert.equal(await summary(p), '');
  release([row('a', 'todo')]);
  await p.page.locator('#checks li').waitFor();
  assert.equal(await summary(p), '1 point à régler');
  await p.close();
});

test('an action refreshes at once when it succeeds, not when it fails', async () => {
  const p = await h.open('setup.html', {
    answers: {
      setup_status: [row('account', 'todo', 'Se connecter'), row('autostart', 'optional', 'Activer')],
      setup_action: (args) => (args.id === 'autostart' ? fail('refusé') : null),
    },
  });
  await p.page.locator('#checks li').nth(1).waitFor();
  const before = p.invoked('setup_status').length;

  await p.page.locator('#checks li').nth(0).locator('button').click();
  await p.waitForInvoke('setup_action');
  await p.waitFor(() => p.invoked('setup_status').length === before + 1, 'refresh after the action');
  assert.deepEqual(p.invoked('setup_action'), [{ id: 'account' }]);

  p.answer('setup_status', [row('account', 'ok'), row('autostart', 'optional', 'Activer')]);
  await p.page.locator('#checks li').nth(1).locator('button').click();
  await p.waitForInvoke('setup_action', 2);
  await new Promise((ok) => setTimeout(ok, 100));
  assert.equal(p.invoked('setup_status').length, before + 1, 'a failed action skips the refresh');
  assert.deepEqual(p.invoked('setup_action')[1], { id: 'autostart' });
  await p.close();
});

test('the list refreshes every 1500 ms and keeps the last list when a refresh fails', async () => {
  const p = await h.open('setup.html', { answers: { setup_status: [row('mic', 'todo', 'Ouvrir')] } });
  await p.page.locator('#checks li').waitFor();
  assert.equal(p.invoked('setup_status').length, 1);

  await p.clock.runFor(1499);
  assert.equal(p.invoked('setup_status').length, 1);
  p.answer('setup_status', [row('mic', 'ok')]);
  await p.clock.runFor(1);
  await p.waitFor(async () => (await summary(p)) === 'Tout est prêt pour dicter.', 'the new list');

  p.answer('setup_status', fail('agent occupé'));
  await p.clock.runFor(1500);
  await p.waitForInvoke('setup_status', 3);
  assert.equal(await summary(p), 'Tout est prêt pour dicter.');
  assert.deepEqual((await rows(p)).map((r) => r.state), ['ok']);
  await p.close();
});

test('a row the page cannot draw keeps the previous list', async () => {
  const p = await h.open('setup.html', { answers: { setup_status: [row('a', 'todo')] } });
  await p.page.locator('#checks li').waitFor();
  p.answer('setup_status', { not: 'a list' });
  await p.clock.runFor(1500);
  await p.waitForInvoke('setup_status', 2);
  assert.equal(await summary(p), '1 point à régler');
  await p.close();
});

test('Terminer closes the window; the key label follows the platform', async () => {
  const p = await h.open('setup.html', { answers: { setup_status: [], close_setup: null } });
  await p.page.locator('#done').click();
  await p.waitForInvoke('close_setup');
  assert.equal(await p.page.locator('#shortcut').textContent(), 'Ctrl+Alt+D');
  assert.equal(await p.page.title(), 'Tavorin Agent');
  assert.equal(await p.page.locator('h1').textContent(), 'Bienvenue dans Tavorin Agent');
  await p.close();

  const mac = await h.open('setup.html', {
    answers: { setup_status: [] },
    userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15',
  });
  await mac.page.waitForLoadState();
  assert.equal(await mac.page.locator('#shortcut').textContent(), '⌃⌥D');
  await mac.close();
});

test('screenshot of the set-up page', async () => {
  const p = await h.open('setup.html', {
    viewport: { width: 500, height: 620 },
    answers: {
      setup_status: [
        row('account', 'todo', 'Se connecter', 'Compte Tavorin', 'Connectez-vous pour dicter'),
        row('microphone', 'ok', null, 'Microphone', 'Microphone par défaut'),
        row('extension', 'optional', 'Installer', 'Extension du navigateur', 'Pour écrire dans les pages web'),
        row('autostart', 'ok', null, "Lancer à l'ouverture de session", 'Activé'),
      ],
    },
  });
  await p.page.locator('#checks li').nth(3).waitFor();
  await p.page.locator('header img').evaluate((img) => img.decode());
  await p.screenshot('setup');
  await p.close();
});
