// The widget page's pointer and keyboard: click or drag, hover labels, right click, the menu panel,
// the keyboard grant around panel fields, and dictation into the card's text.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from './harness.mjs';
import { commands, openWidget, show, view } from './widget.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

async function centre(p, selector) {
  await p.page.locator(selector).first().evaluate((e) => e.scrollIntoView({ block: 'nearest' }));
  const box = await p.page.locator(selector).first().boundingBox();
  assert.ok(box, `no box for ${selector}`);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// Press at `from`, move by dx, release.
async function pressMoveRelease(p, from, dx) {
  await p.page.mouse.move(from.x, from.y);
  await p.page.mouse.down();
  await p.page.mouse.move(from.x + dx, from.y);
  await p.page.mouse.up();
}

describe('click or drag', () => {
  let p;
  before(async () => {
    p = await openWidget(h, view('idle'));
  });
  after(() => p?.close());

  const cases = [
    { name: 'pill background, 4 px: a click', fixture: 'idle', at: '#head > .flex', dx: 4, drags: 0, commands: [['pill_clicked', {}]] },
    { name: 'pill background, 5 px: a drag', fixture: 'idle', at: '#head > .flex', dx: 5, drags: 1, commands: [] },
    { name: 'card text block: a click', fixture: 'exam', at: '#title', dx: 0, drags: 0, commands: [['pill_clicked', {}]] },
    { name: 'logo without moving: opens the web app', fixture: 'idle', at: '#logo', dx: 0, drags: 0, commands: [['open_web_app', {}]] },
    { name: 'logo dragged: the drag only', fixture: 'idle', at: '#logo', dx: 12, drags: 1, commands: [] },
    { name: 'panel header, still: nothing', fixture: 'history', at: '#htitle', dx: 0, drags: 0, commands: [] },
    { name: 'panel header dragged: a drag', fixture: 'menu', at: '#mtitle', dx: 8, drags: 1, commands: [] },
    { name: 'consultation header dragged', fixture: 'consultation', at: '#pstatus', dx: 8, drags: 1, commands: [] },
    { name: 'a button moved within itself: its click only', fixture: 'idle', at: '#history', dx: 10, drags: 0, commands: [['toggle_history', {}]] },
    { name: 'the card text field: never a drag', fixture: 'failed-text', at: '#text', dx: 30, drags: 0, commands: [['begin_editing', {}]] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await show(p, view(c.fixture));
      await p.clear();
      await pressMoveRelease(p, await centre(p, c.at), c.dx);
      await p.page.evaluate(() => 0);
      assert.equal(await p.dragged(), c.drags);
      assert.deepEqual((await commands(p)).filter(([n]) => n !== 'edit_pending'), c.commands);
    });
  }
});

test('a right click anywhere asks for the agent menu and suppresses the webview menu', async () => {
  const p = await openWidget(h, view('failed-text'));
  for (const at of ['#text', '#title', '#bclose']) {
    await p.clear();
    await p.page.click(at, { button: 'right' });
    assert.deepEqual((await commands(p)).filter(([n]) => n === 'show_app_menu'), [['show_app_menu', {}]], at);
  }
  const prevented = await p.page.$eval('#text', (t) => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    t.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(prevented, true);
  await p.close();
});

describe('hover labels', () => {
  let p;
  before(async () => {
    p = await openWidget(h, view('consultation'));
  });
  after(() => p?.close());

  const tipState = () =>
    p.page.evaluate(() => {
      const t = document.getElementById('tip');
      return t.hidden ? null : t.textContent;
    });

  test('a label shows after the pointer rested 1200 ms on a button, including a disabled one', async () => {
    const cases = [
      { fixture: 'consultation', at: '#record', label: 'Enregistrer' },
      { fixture: 'consultation', at: '#dossier', label: 'Replier le dossier' },
      { fixture: 'consultation', at: '#reports', label: 'Insérer le rapport du dossier' },
      { fixture: 'consultation', at: '#leave', label: 'Fermer le dossier' },
      { fixture: 'consultation', at: '#notes .pcard button.round', label: 'Fermer' },
      { fixture: 'consultation', at: '#logo', label: 'Ouvrir Tavorin' },
      { fixture: 'busy', at: '#record', label: 'Enregistrer' },
      { fixture: 'busy', at: '#chip', label: 'Modèle de rapport' },
      { fixture: 'recording', at: '#record', label: "Terminer l'enregistrement" },
      { fixture: 'recording', at: '#pause', label: 'Pause' },
      { fixture: 'history', at: '#hmore', label: 'Préparer des consultations' },
      { fixture: 'history', at: '#reports', label: 'Insérer le rapport du dossier' },
    ];
    for (const c of cases) {
      await show(p, view(c.fixture));
      await p.emit('pointer', await centre(p, c.at));
      await p.clock.runFor(1199);
      assert.equal(await tipState(), null, `${c.at} too early`);
      await p.clock.runFor(1);
      assert.equal(await tipState(), c.label, `${c.fixture} ${c.at}`);
    }
  });

  test('the bar background brings no label; leaving the window hides a shown one and cancels a pending one', async () => {
    await show(p, view('idle'));
    await p.emit('pointer', await centre(p, '#head > .flex'));
    await p.clock.runFor(2000);
    assert.equal(await tipState(), null);

    await p.emit('pointer', await centre(p, '#ctx'));
    await p.clock.runFor(1200);
    assert.equal(await tipState(), 'Note');
    await p.emit('pointer', null);
    assert.equal(await tipState(), null);

    await p.emit('pointer', await centre(p, '#ctx'));
    await p.clock.runFor(600);
    await p.emit('pointer', null);
    await p.clock.runFor(2000);
    assert.equal(await tipState(), null);

    // A press hides it as well.
    await p.emit('pointer', await centre(p, '#attach'));
    await p.clock.runFor(1200);
    assert.equal(await tipState(), 'Fichier');
    await p.page.mouse.move(2, 2);
    await p.page.mouse.down();
    await p.page.mouse.up();
    assert.equal(await tipState(), null);
  });

  test('a label sits above its button, or below it near the top edge, inside the window', async () => {
    await show(p, view('idle'));
    for (const [at, below] of [['#history', true], ['#capture', false]]) {
      await p.emit('pointer', await centre(p, at));
      await p.clock.runFor(1200);
      const [tip, btn, width] = await p.page.evaluate((sel) => {
        const r = (e) => e.getBoundingClientRect().toJSON();
        return [r(document.getElementById('tip')), r(document.querySelector(sel)), innerWidth];
      }, at);
      if (below) assert.ok(Math.abs(tip.top - (btn.bottom + 6)) < 0.5, `${at} ${JSON.stringify(tip)}`);
      else assert.ok(Math.abs(tip.bottom - (btn.top - 6)) < 0.5, `${at} ${JSON.stringify(tip)}`);
      assert.ok(tip.left >= 2 && tip.right <= width - 2, `${at} inside: ${JSON.stringify([tip, width])}`);
    }
    await p.screenshot('hover-label');
  });

  test('a label whose button left the page meanwhile does not show', async () => {
    await show(p, view('consultation'));
    await p.emit('pointer', await centre(p, '#notes .pcard button.round'));
    await p.clock.runFor(600);
    const v = view('consultation');
    v.consultation.pending = [];
    await show(p, v);
    await p.clock.runFor(1000);
    assert.equal(await tipState(), null);
  });
});

describe('the menu panel', () => {
  test('draws each kind of row at the height the agent allots and picks only what may be picked', async () => {
    const entries = [
      { kind: 'header', id: null, label: 'Modes', sub: null, checked: false, enabled: true },
      { kind: 'item', id: 'mode:dictation', label: 'Dictée', sub: null, checked: false, enabled: true },
      { kind: 'item', id: 'mode:tpl-1', label: 'Consultation générale', sub: 'Médecine interne', checked: true, enabled: true },
      { kind: 'item', id: 'mode:tpl-2', label: 'Lettre de sortie', sub: null, checked: false, enabled: false },
      { kind: 'separator', id: null, label: '', sub: null, checked: false, enabled: true },
      { kind: 'action', id: 'refresh', label: 'Actualiser les modèles', sub: null, checked: false, enabled: false },
    ];
    // 47 + 26 + 40 + 52 + 40 + 13 + 30 + 6 × 5 + 11
    const v = view('menu', { menu: { title: 'Modèle de rapport', entries }, panelHeight: 289.0 });
    const p = await openWidget(h, v);
    const rows = await p.page.$$eval('#mlist > *', (els) =>
      els.map((e) => ({ cls: e.className, h: e.getBoundingClientRect().height, text: e.textContent })),
    );
    assert.deepEqual(rows.map((r) => [r.cls, r.h]), [
      ['mhdr', 26], ['mitem', 40], ['mitem sub checked', 52], ['mitem disabled', 40], ['msep', 13], ['mact', 30],
    ]);
    const list = await p.page.$eval('#mlist', (l) => [l.scrollHeight, l.clientHeight]);
    assert.deepEqual(list, [289 - 58, 289 - 58]);
    assert.equal(await p.page.textContent('#mtitle'), 'Modèle de rapport');
    await p.screenshot('panel-menu');

    for (const i of [0, 1, 2, 3, 4, 5]) await p.page.locator('#mlist > *').nth(i).click();
    await p.page.click('#mclose');
    assert.deepEqual(await commands(p), [
      ['menu_pick', { id: 'mode:dictation' }],
      ['menu_pick', { id: 'mode:tpl-1' }],
      ['menu_pick', { id: 'refresh' }],
      ['close_menu', {}],
    ]);
    await p.close();
  });

  test('the same menu keeps its scroll; a new one scrolls just enough to show the checked row', async () => {
    const entries = Array.from({ length: 14 }, (_, i) => ({
      kind: 'item', id: `mode:t${i}`, label: `Modèle ${i}`, sub: null, checked: i === 11, enabled: true,
    }));
    const v = view('menu', { menu: { title: 'Modèle de rapport', entries }, panelHeight: 440.0 });
    const p = await openWidget(h, v);
    const state = () =>
      p.page.evaluate(() => {
        const l = document.getElementById('mlist');
        const c = l.querySelector('.checked').getBoundingClientRect();
        const r = l.getBoundingClientRect();
        return { top: l.scrollTop, checkedBottom: c.bottom - r.top, height: l.clientHeight };
      });
    const first = await state();
    assert.equal(first.height, 440 - 58);
    assert.ok(first.top > 0, 'scrolled');
    assert.ok(Math.abs(first.checkedBottom - first.height) < 1, `just enough: ${JSON.stringify(first)}`);

    await p.page.$eval('#mlist', (l) => { l.scrollTop = 0; });
    await show(p, view('menu', { menu: { title: 'Modèle de rapport', entries }, panelHeight: 440.0, revision: 5 }));
    assert.equal((await state()).top, 0);

    await show(p, view('menu', { menu: { title: 'Modèle de rapport', entries: entries.map((e, i) => ({ ...e, checked: i === 1 })) }, panelHeight: 440.0 }));
    assert.equal((await state()).top, 0, 'already visible: no movement');
    await show(p, view('idle'));
    assert.equal(await p.page.isVisible('#mpanel'), false);
    await p.close();
  });
});

test('panel text fields ask for the keyboard while they have the focus', async () => {
  const p = await openWidget(h, view('history'));
  await p.page.click('#hsearch');
  await p.waitForInvoke('begin_input');
  await p.page.click('#htitle');
  await p.waitForInvoke('end_input');
  await p.page.click('#hmore');
  await p.page.click('#hprepare');
  for (const id of ['plast', 'pfirst', 'pbirth', 'pdate', 'ptime']) {
    await p.clear();
    await p.page.click(`#${id}`);
    await p.page.click('#ptitle');
    assert.deepEqual(await commands(p), [['begin_input', {}], ['end_input', {}]], id);
  }
  await p.close();
});

describe('dictation into the card text', () => {
  let p;
  before(async () => {
    p = await openWidget(h, view('failed-text'));
  });
  after(() => p?.close());

  const subtitle = () =>
    p.page.evaluate(() => {
      const s = document.getElementById('subtitle');
      return {
        text: s.textContent,
        tone: s.className,
        copy: document.getElementById('bcopy').disabled,
        insert: document.getElementById('binsert').disabled,
      };
    });

  test('the inline status shows under the title, its clock running on across redraws', async () => {
    await show(p, view('failed-text'));
    await p.emit('inline', { phase: 'recording', seconds: 3, message: null });
    assert.deepEqual(await subtitle(), {
      text: '● Écoute 0:03 — Ctrl+Alt+D pour insérer au curseur, Échap pour annuler',
      tone: 's-recording',
      copy: true,
      insert: true,
    });
    await p.clock.runFor(1000);
    await show(p, view('failed-text'));
    await p.clock.runFor(1000);
    assert.match((await subtitle()).text, /^● Écoute 0:05 /);
    await p.screenshot('card-inline-recording');

    await p.emit('inline', { phase: 'transcribing', seconds: 0, message: null });
    assert.deepEqual(await subtitle(), { text: 'Transcription…', tone: 's-transcribing', copy: true, insert: true });
    await p.emit('inline', { phase: 'failed', seconds: 0, message: 'transcription : pas de réponse après 30 s' });
    assert.deepEqual(await subtitle(), {
      text: 'transcription : pas de réponse après 30 s',
      tone: 's-failed',
      copy: false,
      insert: false,
    });
    await p.emit('inline', null);
    assert.deepEqual(await subtitle(), { text: view('failed-text').message, tone: '', copy: false, insert: false });
  });

  test('a new revision drops the inline status', async () => {
    await show(p, view('failed-text'));
    await p.emit('inline', { phase: 'transcribing', seconds: 0, message: null });
    await show(p, view('failed-text', { revision: 40 }));
    assert.equal((await subtitle()).text, view('failed-text').message);
  });

  test('the transcript goes in at the caret with the blanks it needs, as one undoable edit', async () => {
    const cases = [
      { value: 'abcdef', sel: [3, 3], t: 'X', want: 'abc X def' },
      { value: 'Fin.', sel: [3, 3], t: ' mot ', want: 'Fin mot.' },
      { value: 'a, b', sel: [1, 1], t: 'X', want: 'a X, b' },
      { value: 'texte', sel: [0, 0], t: 'X', want: 'X texte' },
      { value: 'texte', sel: [5, 5], t: 'X', want: 'texte X' },
      { value: 'un deux trois', sel: [3, 7], t: 'quatre', want: 'un quatre trois' },
      { value: 'ligne\nsuite', sel: [6, 6], t: 'X', want: 'ligne\nX suite' },
      { value: 'é«', sel: [1, 1], t: 'X', want: 'é X«' },
    ];
    let revision = 100;
    for (const c of cases) {
      revision++;
      await show(p, view('failed-text', { text: c.value, revision }));
      await p.page.$eval('#text', (f, [s, e]) => f.setSelectionRange(s, e), c.sel);
      await p.page.$eval('#bclose', (b) => b.focus());
      await p.clear();
      await p.emit('inline_text', c.t);
      const got = await p.page.$eval('#text', (f) => [f.value, f.selectionStart, f.selectionEnd]);
      const caret = got[0].length - (c.value.length - c.sel[1]);
      assert.deepEqual(got, [c.want, caret, caret], JSON.stringify(c));
      assert.deepEqual((await p.called('edit_pending')).at(-1), { revision, text: c.want });
    }
    await p.page.keyboard.press('Control+z');
    assert.equal(await p.page.inputValue('#text'), 'é«');
  });

  test('a blank transcript changes nothing and sends nothing', async () => {
    await show(p, view('failed-text', { text: 'abc', revision: 300 }));
    await p.clear();
    await p.emit('inline_text', '  \n ');
    assert.equal(await p.page.inputValue('#text'), 'abc');
    assert.deepEqual(await p.called('edit_pending'), []);
  });
});
