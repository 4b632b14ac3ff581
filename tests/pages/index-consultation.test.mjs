// The consultation panel: its header, the merged list of items and cards, and note editing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from './harness.mjs';
import { commands, openWidget, show, view } from './widget.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const note = (id, kind, text, createdAt, extra = {}) => ({
  id, kind, text, name: kind === 'note' ? null : extra.name ?? 'Fichier', status: extra.status ?? null, createdAt,
});
const card = (id, createdAt, extra = {}) => ({
  id, kind: 'info', title: `Carte ${id}`, text: 'En attente', loading: false, closable: false, action: null, createdAt, ...extra,
});
function withConsultation(changes, viewChanges = {}) {
  const v = view('consultation', viewChanges);
  v.consultation = { ...v.consultation, ...changes };
  return v;
}
const rows = (p) =>
  p.page.$$eval('#notes > .note', (els) =>
    els.map((e) => ({
      heading: e.querySelector('.fname')?.textContent ?? null,
      status: e.querySelector('.fstat')?.textContent ?? null,
      tone: e.querySelector('.fstat')?.className.replace(/\bfstat\b/, '').trim() ?? null,
      remove: !!e.querySelector(':scope > button.round'),
      tip: e.title,
    })),
  );

test('the fixture draws every kind of item with its heading, status line and remove button', async () => {
  const p = await openWidget(h, view('consultation'));
  assert.equal(await p.page.textContent('#session'), '#3 DUPONT Marie ▾');
  assert.equal(await p.page.textContent('#pstatus'), '✓');
  assert.equal(await p.page.getAttribute('#pstatus', 'title'), 'Rapport rédigé dans Tavorin');
  assert.deepEqual(await rows(p), [
    { heading: 'Note', status: 'Allergie : pénicilline. Traitement en cours : aucun.', tone: '', remove: true, tip: 'Cliquer pour lire et modifier la note' },
    { heading: 'Audio 1:05', status: 'Compte rendu Le patient signale une douleur vive au genou.', tone: '', remove: false, tip: 'Cliquer pour lire la transcription' },
    { heading: 'Photo', status: 'Ordonnance du Dr Martin : ibuprofène 400 mg', tone: '', remove: true, tip: 'Cliquer pour lire le texte que Tavorin y a trouvé' },
    { heading: 'Fichier', status: 'Envoi à Tavorin…', tone: 'reading', remove: true, tip: '' },
    { heading: 'Rapport', status: 'Rédaction…', tone: 'reading loading', remove: true, tip: '' },
    { heading: 'Audio', status: 'Transcription…', tone: 'reading loading', remove: false, tip: '' },
  ]);
  await p.screenshot('panel-consultation');
  await p.close();
});

describe('the list', () => {
  let p;
  before(async () => {
    p = await openWidget(h, view('consultation'));
  });
  after(() => p?.close());

  test('status lines by kind and state', async () => {
    const cases = [
      { n: note('a', 'audio', '', 'x'), status: 'Transcription en cours…', tone: 'reading', remove: false, opens: false },
      { n: note('a', 'audio', '  ::CENTER  Titre\n\t::justify\tTexte **gras** ++souligné++ ', 'x'), status: 'Titre Texte gras souligné', tone: '', remove: false, opens: true },
      { n: note('a', 'audio', '::center\nreste', 'x'), status: '::center reste', tone: '', remove: false, opens: true },
      { n: note('f', 'file', 'texte lu', 'x', { status: 'processing' }), status: 'Lecture par Tavorin…', tone: 'reading', remove: true, opens: false },
      { n: note('f', 'file', '', 'x', { status: 'failed' }), status: 'Lecture échouée', tone: 'failed', remove: true, opens: false },
      { n: note('f', 'file', '', 'x', { status: 'not_sent' }), status: 'Non envoyé à Tavorin', tone: 'failed', remove: true, opens: false },
      { n: note('i', 'image', '', 'x', { status: 'processed', name: 'Photo' }), status: 'Lu, sans texte', tone: '', remove: true, opens: false },
      { n: note('i', 'image', ' vu\n\nici ', 'x', { status: 'processed', name: 'Photo' }), status: 'vu ici', tone: '', remove: true, opens: true },
      { n: note('n', 'note', '', 'x'), status: '', tone: '', remove: true, opens: true },
    ];
    for (const c of cases) {
      await show(p, withConsultation({ notes: [c.n], pending: [], pendingAudios: 0 }, { panelHeight: 104.0 }));
      const [row] = await rows(p);
      assert.deepEqual([row.status, row.tone, row.remove, row.tip !== ''], [c.status, c.tone, c.remove, c.opens], JSON.stringify(c.n));
    }
  });

  test('notes and cards merge by time; equal times keep notes first, in view order; a bad time sorts first', async () => {
    const v = withConsultation({
      notes: [
        note('n1', 'note', 'un', '2026-03-10T08:00:00Z'),
        note('n2', 'note', 'deux', '2026-03-10T07:00:00Z'),
        note('n3', 'note', 'trois', '2026-03-10T08:00:00Z'),
        note('n4', 'note', 'quatre', 'pas une date'),
      ],
      pending: [card('c1', '2026-03-10T08:00:00Z'), card('c2', '2026-03-10T07:30:00Z'), card('c3', '')],
      pendingAudios: 0,
    });
    await show(p, v);
    const order = await p.page.$$eval('#notes > .note', (els) => els.map((e) => e.querySelector('.fstat').textContent));
    assert.deepEqual(order, ['quatre', 'En attente', 'deux', 'En attente', 'un', 'trois', 'En attente']);
    const titles = await p.page.$$eval('#notes > .pcard .fname', (els) => els.map((e) => e.textContent));
    assert.deepEqual(titles, ['Carte c3', 'Carte c2', 'Carte c1']);
  });

  test('an unchanged list keeps its scroll; it scrolls to the bottom only when it grew', async () => {
    const many = Array.from({ length: 8 }, (_, i) => note(`n${i}`, 'note', `note ${i}`, `2026-03-10T07:0${i}:00Z`));
    const scroll = () => p.page.$eval('#notes', (l) => [l.scrollTop, l.scrollHeight - l.clientHeight]);
    await show(p, view('idle'));
    await show(p, withConsultation({ notes: many.slice(0, 6), pending: [], pendingAudios: 0 }));
    assert.deepEqual(await scroll(), [0, (await scroll())[1]], 'first drawing does not scroll');
    await p.page.$eval('#notes', (l) => { l.scrollTop = 30; });

    // Other fields change: the list is left alone.
    await show(p, withConsultation({ notes: many.slice(0, 6), pending: [], pendingAudios: 0, unsaved: true, label: '#3 Autre' }, { revision: 9 }));
    assert.equal((await scroll())[0], 30);
    assert.equal(await p.page.textContent('#pstatus'), '!');

    // One more note: to the bottom.
    await show(p, withConsultation({ notes: many.slice(0, 7), pending: [], pendingAudios: 0 }));
    let [top, max] = await scroll();
    assert.equal(top, max);

    // A replaced item: rebuilt, but no scroll to the bottom.
    await p.page.$eval('#notes', (l) => { l.scrollTop = 0; });
    const replaced = many.slice(0, 7);
    replaced[6] = note('n6', 'note', 'modifiée', replaced[6].createdAt);
    await show(p, withConsultation({ notes: replaced, pending: [], pendingAudios: 0 }));
    [top, max] = await scroll();
    assert.equal(top, 0);
    assert.ok(max > 0);
  });

  test('the list fits the height the agent allots: 46 px rows, 6 px gaps, then it scrolls', async () => {
    for (const n of [1, 2, 3, 4, 6]) {
      const shown = Math.min(n, 4);
      const panelHeight = (shown - 1) * 6 + (46 * shown + 47) + 10 + 1;
      const notes = Array.from({ length: n }, (_, i) => note(`n${i}`, 'note', `note ${i}`, `2026-03-10T07:0${i}:00Z`));
      await show(p, withConsultation({ notes, pending: [], pendingAudios: 0 }, { panelHeight }));
      const [client, scrollH, bottomGap] = await p.page.evaluate(() => {
        const l = document.getElementById('notes');
        const panel = document.getElementById('panel').getBoundingClientRect();
        return [l.clientHeight, l.scrollHeight, panel.bottom - l.getBoundingClientRect().bottom];
      });
      assert.equal(client, panelHeight - 58, `${n} rows`);
      assert.equal(scrollH, 46 * n + 6 * (n - 1), `${n} rows`);
      assert.equal(bottomGap, 11, `${n} rows`);
    }
  });

  test('a recording adds the live dictation card, still while paused', async () => {
    const base = { notes: [note('n1', 'note', 'un', '2026-03-10T07:00:00Z')], pending: [], pendingAudios: 1 };
    await show(p, withConsultation(base, { phase: 'recording', title: 'Écoute', recordingSeconds: 5, panelHeight: 156.0 }));
    let r = await rows(p);
    assert.deepEqual(r.map((x) => x.heading), ['Note', 'Audio', 'Audio']);
    assert.equal(r[1].status, 'Enregistrement 0:05');
    assert.equal(await p.page.locator('#notes .dot8:not(.still)').count(), 1);
    await show(p, withConsultation(base, { phase: 'recording', title: 'Écoute', recordingSeconds: 9, paused: true, panelHeight: 156.0 }));
    r = await rows(p);
    assert.equal(r[1].status, 'En pause 0:09');
    assert.equal(await p.page.locator('#notes .dot8.still').count(), 1);
  });

  test('card buttons: the action invokes its command with the card id, the close button dismisses', async () => {
    const v = withConsultation({
      notes: [],
      pendingAudios: 0,
      pending: [
        card('exam-1', '2026-03-10T07:00:00Z', { kind: 'report', title: 'Examen', text: 'Prêt', action: { label: 'Examen normal', command: 'write_normal_exam' }, closable: true }),
        card('pat-1', '2026-03-10T07:01:00Z', { kind: 'patient', title: 'Dossier patient', text: 'Lecture du dossier…', loading: true }),
      ],
    });
    await show(p, v);
    await p.clear();
    await p.page.click('#notes button.act');
    await p.page.click('#notes .pcard button.round');
    assert.deepEqual(await commands(p), [['write_normal_exam', { id: 'exam-1' }], ['dismiss_card', { id: 'exam-1' }]]);
    assert.equal(await p.page.locator('#notes .pcard').nth(1).locator('button').count(), 0);
    assert.equal(await p.page.locator('#notes .pcard').nth(1).locator('.spinner.small').count(), 1);
  });

  test('the header buttons', async () => {
    await show(p, view('consultation'));
    await p.clear();
    await p.page.click('#session');
    await p.page.click('#leave');
    assert.deepEqual(await commands(p), [['toggle_history', {}], ['leave_consultation', {}]]);
    await show(p, view('idle'));
    assert.equal(await p.page.isVisible('#panel'), false);
  });
});

describe('opening a card', () => {
  test('a note opens for editing, the list stays frozen, and closing sends its text', async () => {
    const p = await openWidget(h, view('consultation'));
    await p.page.click('#notes > .note >> nth=0');
    assert.deepEqual(await p.called('begin_note_edit'), [{ id: 'n-note' }]);
    const area = p.page.locator('#notes .note.open textarea');
    await area.waitFor();
    await p.page.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA');
    assert.equal(await area.inputValue(), view('consultation').consultation.notes[1].text);
    assert.equal(await area.evaluate((a) => a.readOnly), false);
    assert.equal(await p.page.$eval('#notes .note.open', (e) => e.getBoundingClientRect().height), 160);
    await p.page.keyboard.type(' Ajout.');
    await p.screenshot('panel-consultation-note-open');

    // A refresh with a new note does not touch the list under the open card; the header still follows.
    const v = view('consultation');
    v.consultation.notes.push(note('n-new', 'note', 'nouvelle', '2026-03-10T07:59:00Z'));
    v.consultation.unsaved = true;
    await show(p, v);
    assert.equal(await p.page.locator('#notes .note.open').count(), 1);
    assert.equal(await p.page.locator('#notes > .note').count(), 6);
    assert.equal(await p.page.textContent('#pstatus'), '!');

    await p.page.keyboard.press('Escape');
    const text = `${view('consultation').consultation.notes[1].text} Ajout.`;
    assert.deepEqual(await p.called('end_note_edit'), [{ id: 'n-note', text }]);
    await show(p, v);
    assert.equal(await p.page.locator('#notes .note.open').count(), 0);
    assert.equal(await p.page.locator('#notes > .note').count(), 7);
    await p.close();
  });

  test('closing by every route sends end_note_edit once; an unchanged note still sends its text', async () => {
    const routes = {
      'Ctrl+Enter': (p) => p.page.keyboard.press('Control+Enter'),
      'blur of the field': (p) => p.page.$eval('#notes .note.open textarea', (a) => a.blur()),
      'press outside the card': (p) => p.page.mouse.click(5, 5),
      'window blur': (p) => p.page.evaluate(() => window.dispatchEvent(new Event('blur'))),
      note_commit: (p) => p.emit('note_commit', null),
    };
    const p = await openWidget(h, view('consultation'));
    for (const [name, close] of Object.entries(routes)) {
      await show(p, view('consultation', { revision: Math.random() }));
      await p.clear();
      await p.page.click('#notes > .note >> nth=0');
      await p.page.locator('#notes .note.open textarea').waitFor();
      await p.page.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA');
      await close(p);
      await p.page.mouse.click(5, 5);
      await p.emit('note_commit', null);
      assert.deepEqual(await p.called('end_note_edit'), [{ id: 'n-note', text: view('consultation').consultation.notes[1].text }], name);
    }
    await p.close();
  });

  test('files, photos and dictations open read-only and close with a null text', async () => {
    const p = await openWidget(h, view('consultation'));
    for (const [nth, id] of [[1, 'n-audio'], [2, 'n-photo']]) {
      await show(p, view('consultation', { revision: nth }));
      await p.clear();
      await p.page.click(`#notes > .note >> nth=${nth}`);
      const area = p.page.locator('#notes .note.open textarea');
      await area.waitFor();
      assert.equal(await area.evaluate((a) => a.readOnly), true);
      await p.page.mouse.click(5, 5);
      assert.deepEqual(await p.called('end_note_edit'), [{ id, text: null }]);
    }
    // The uploading file does not open.
    await p.clear();
    await show(p, view('consultation', { revision: 7 }));
    await p.page.click('#notes > .note >> nth=3', { position: { x: 60, y: 20 } });
    assert.deepEqual(await p.called('begin_note_edit'), []);
    await p.close();
  });

  test('a press inside the open card, on its remove button too, does not close it', async () => {
    const p = await openWidget(h, view('consultation'));
    await p.page.click('#notes > .note >> nth=0');
    await p.page.locator('#notes .note.open textarea').waitFor();
    await p.page.click('#notes .note.open textarea');
    await p.page.click('#notes .note.open > button.round');
    assert.deepEqual((await p.called('end_note_edit')).length, 0);
    assert.deepEqual(await p.called('remove_note'), [{ id: 'n-note' }]);
    await p.close();
  });

  test('a remove button never opens its card', async () => {
    const p = await openWidget(h, view('consultation'));
    await p.page.click('#notes > .note >> nth=2 >> button.round');
    assert.deepEqual(await commands(p), [['remove_note', { id: 'n-photo' }]]);
    await p.close();
  });
});
