// The widget page's bar, status strip and card, drawn from view fixtures.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fail, startHarness } from './harness.mjs';
import { commands, openWidget, pageErrors, show, view } from './widget.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

// What a person sees of the pill: its form, the strip, the visible and the disabled controls.
async function looks(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const visible = (id) => {
      const e = $(id);
      return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    };
    const ids = ['chip', 'pause', 'history', 'dossier', 'audio', 'record', 'ctx', 'patient', 'capture', 'attach',
      'reports', 'text', 'bclose', 'bcopy', 'binsert', 'bretry', 'bexam', 'status', 'title', 'subtitle'];
    return {
      form: $('pill').classList.contains('card') ? 'card' : 'bar',
      shown: ids.filter(visible),
      disabled: ids.filter((id) => visible(id) && ($(id).disabled || $(id).getAttribute('aria-disabled') === 'true')),
      strip: visible('status') ? $('stext').textContent : null,
      title: visible('title') ? $('title').textContent : null,
      subtitle: visible('subtitle') ? $('subtitle').textContent : null,
    };
  });
}

const bottomRow = ['record', 'ctx', 'patient', 'capture', 'attach', 'reports'];

describe('each phase drawn from its view', () => {
  const cases = [
    {
      name: 'idle',
      shown: ['chip', 'history', ...bottomRow],
      disabled: [],
      strip: null,
    },
    {
      name: 'recording',
      shown: ['chip', 'pause', 'history', ...bottomRow],
      disabled: ['chip', 'history', 'reports'],
      strip: null,
    },
    {
      name: 'recording-live',
      shown: ['chip', 'history', 'audio', ...bottomRow, 'status'],
      disabled: ['chip', 'history', 'audio', 'reports'],
      strip: '…Pas de lésion osseuse focale visible. Les parties molles sont sans particularité, ni épanchement.'.slice(-71).replace(/^./, '…'),
    },
    {
      name: 'busy',
      shown: ['chip', 'history', ...bottomRow, 'status'],
      disabled: ['chip', 'history', 'record', 'reports'],
      strip: 'Transcription · Tavorin',
    },
    { name: 'done', shown: ['chip', 'history', ...bottomRow, 'status'], disabled: [], strip: 'Texte inséré' },
    {
      name: 'notice',
      shown: ['chip', 'history', ...bottomRow, 'status'],
      disabled: [],
      strip: 'Texte surligné ajouté en note',
    },
    {
      name: 'failed-text',
      form: 'card',
      shown: ['text', 'bclose', 'bcopy', 'binsert', 'title', 'subtitle'],
      title: 'Texte en attente',
    },
    {
      name: 'failed-address',
      form: 'card',
      shown: ['text', 'bclose', 'bcopy', 'title', 'subtitle'],
      title: 'Échec',
    },
    { name: 'failed-retry', form: 'card', shown: ['bclose', 'bretry', 'title', 'subtitle'], title: 'Échec' },
    { name: 'exam', form: 'card', shown: ['bclose', 'bexam', 'title', 'subtitle'], title: 'IRM du genou droit' },
  ];
  let p;
  before(async () => {
    p = await openWidget(h, view('idle'));
  });
  after(() => p?.close());
  for (const c of cases) {
    test(c.name, async () => {
      const v = view(c.name);
      await show(p, v);
      const got = await looks(p);
      assert.equal(got.form, c.form || 'bar');
      assert.deepEqual(got.shown, c.shown);
      if (c.disabled) assert.deepEqual(got.disabled, c.disabled);
      if (c.form === 'card') {
        assert.equal(got.title, c.title);
        assert.equal(got.subtitle, v.message);
        assert.equal(got.strip, null);
      } else {
        assert.equal(got.strip, c.strip);
        assert.equal(got.title, null);
      }
      await p.screenshot(`phase-${c.name}`);
      assert.deepEqual(pageErrors(p), []);
    });
  }
});

test('the status strip shows a live take cut to its last 70 characters, and blanks as an ellipsis', async () => {
  const p = await openWidget(h, view('recording-live'));
  const cases = [
    { take: 'a'.repeat(70), shows: 'a'.repeat(70) },
    { take: `b${'c'.repeat(70)}`, shows: `…${'c'.repeat(70)}` },
    { take: '   \n ', shows: '…' },
    { take: '', shows: '…' },
    { take: '  Deux mots  ', shows: 'Deux mots' },
  ];
  for (const c of cases) {
    await show(p, view('recording-live', { liveText: c.take }));
    assert.equal(await p.page.textContent('#stext'), c.shows, JSON.stringify(c.take));
  }
  assert.equal(await p.page.getAttribute('#status', 'title'), 'Deux mots');
  await p.close();
});

describe('the kept text of the failed card', () => {
  test('edits go out with the card revision and survive redraws of the same revision', async () => {
    const v = view('failed-text');
    const p = await openWidget(h, v);
    const field = p.page.locator('#text');
    assert.equal(await field.inputValue(), v.text);
    // The caret sits at the end of a freshly loaded text.
    assert.deepEqual(await field.evaluate((f) => [f.selectionStart, f.selectionEnd]), [v.text.length, v.text.length]);

    await field.click();
    await p.page.keyboard.press('End');
    await p.page.keyboard.type(' OK');
    const edits = await p.called('edit_pending');
    assert.deepEqual(edits.at(-1), { revision: 7, text: `${v.text} OK` });
    await p.waitForInvoke('begin_editing');

    await field.evaluate((f) => f.setSelectionRange(3, 8));
    await show(p, view('failed-text'));
    assert.equal(await field.inputValue(), `${v.text} OK`);
    assert.deepEqual(await field.evaluate((f) => [f.selectionStart, f.selectionEnd]), [3, 8]);

    // A new revision with the same text reloads it: the edit is gone, the caret at the end.
    await show(p, view('failed-text', { revision: 8 }));
    assert.equal(await field.inputValue(), v.text);
    assert.deepEqual(await field.evaluate((f) => [f.selectionStart, f.selectionEnd]), [v.text.length, v.text.length]);
    await p.page.keyboard.type('!');
    assert.equal((await p.called('edit_pending')).at(-1).revision, 8);
    await p.close();
  });

  test('a card without kept text has no field and sends no edit', async () => {
    const p = await openWidget(h, view('failed-text', { text: '' }));
    assert.equal(await p.page.isVisible('#text'), false);
    assert.equal(await p.page.isVisible('#bcopy'), false);
    assert.equal(await p.page.isVisible('#binsert'), false);
    // Even a script-made input into the hidden field must not reach the agent with a stale revision.
    await p.page.evaluate(() => {
      const f = document.getElementById('text');
      f.value = 'x';
      f.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.deepEqual(await p.called('edit_pending'), []);
    await p.close();
  });

  test('a long kept text scrolls to its end when it loads', async () => {
    const long = Array.from({ length: 60 }, (_, i) => `Ligne ${i + 1}`).join('\n');
    const p = await openWidget(h, view('failed-text', { text: long }));
    const [top, max] = await p.page.$eval('#text', (f) => [f.scrollTop, f.scrollHeight - f.clientHeight]);
    assert.ok(max > 0 && Math.abs(top - max) <= 1, `scrollTop ${top} of ${max}`);
    await p.close();
  });
});

describe('card buttons', () => {
  test('"Copier" reads "Copié ✓" until the next drawing, which the poll does not make in a card', async () => {
    const p = await openWidget(h, view('failed-text'));
    await p.page.click('#bcopy');
    await p.page.waitForFunction(() => document.getElementById('bcopy').textContent === 'Copié ✓');
    await p.clock.runFor(6000);
    assert.equal((await p.called('current_view')).length, 1);
    assert.equal(await p.page.textContent('#bcopy'), 'Copié ✓');
    await show(p, view('failed-text'));
    assert.equal(await p.page.textContent('#bcopy'), 'Copier');
    await p.close();
  });

  test('"Copier" says "Copié ✓" only once the agent copied, and that the copy failed when it did not', async () => {
    let release;
    const answered = new Promise((resolve) => { release = resolve; });
    const p = await openWidget(h, view('failed-text'), {
      answers: { copy_pending: async () => { await answered; throw new Error('texte non copié'); } },
    });
    await p.page.click('#bcopy');
    await p.waitForInvoke('copy_pending');
    assert.equal(await p.page.textContent('#bcopy'), 'Copier', 'nothing claimed before the answer');
    release();
    await p.page.waitForFunction(() => document.getElementById('bcopy').textContent !== 'Copier');
    assert.equal(await p.page.textContent('#bcopy'), 'Copie échouée : réessayez');
    assert.equal(await p.page.inputValue('#text'), view('failed-text').text, 'the text stays on the card');
    assert.equal(await p.page.isVisible('#cardbtns'), true);

    p.answer('copy_pending', null);
    await p.page.click('#bcopy');
    await p.page.waitForFunction(() => document.getElementById('bcopy').textContent === 'Copié ✓');
    await p.close();
  });

  test('each button invokes its command', async () => {
    const cases = [
      { fixture: 'failed-text', button: '#bclose', command: 'dismiss' },
      { fixture: 'failed-text', button: '#bcopy', command: 'copy_pending' },
      { fixture: 'failed-text', button: '#binsert', command: 'insert_pending' },
      { fixture: 'failed-retry', button: '#bretry', command: 'retry_transcription' },
      { fixture: 'exam', button: '#bexam', command: 'write_normal_exam' },
    ];
    const p = await openWidget(h, view('idle'));
    for (const c of cases) {
      await show(p, view(c.fixture));
      await p.clear();
      await p.page.click(c.button);
      assert.deepEqual(await commands(p), [[c.command, {}]], c.button);
    }
    await p.close();
  });
});

test('bar buttons invoke their commands, the exam account switching patient and reports', async () => {
  const cases = [
    { fixture: 'idle', button: '#chip', command: 'show_mode_menu' },
    { fixture: 'idle', button: '#history', command: 'toggle_history' },
    { fixture: 'consultation', button: '#dossier', command: 'toggle_dossier' },
    { fixture: 'page-audio-message', button: '#audio', command: 'toggle_page_audio' },
    { fixture: 'recording', button: '#pause', command: 'toggle_pause' },
    { fixture: 'idle', button: '#record', command: 'toggle_recording' },
    { fixture: 'idle', button: '#ctx', command: 'add_note' },
    { fixture: 'idle', button: '#patient', command: 'add_patient_record' },
    { fixture: 'page-audio-message', button: '#patient', command: 'prepare_exam' },
    { fixture: 'idle', button: '#capture', command: 'add_capture' },
    { fixture: 'idle', button: '#attach', command: 'pick_files' },
    { fixture: 'idle', button: '#reports', command: 'insert_report_button' },
    { fixture: 'page-audio-message', button: '#reports', command: 'show_reports_menu' },
  ];
  const p = await openWidget(h, view('idle'));
  for (const c of cases) {
    await show(p, view(c.fixture));
    await p.clear();
    await p.page.click(c.button);
    assert.deepEqual(await commands(p), [[c.command, {}]], `${c.fixture} ${c.button}`);
  }
  await p.close();
});

test('a disabled chip or button sends nothing', async () => {
  const p = await openWidget(h, view('busy'));
  for (const id of ['#chip', '#history', '#record', '#reports']) await p.page.click(id, { force: true });
  assert.deepEqual(await commands(p), []);
  await p.close();
});

test('hover texts follow the view', async () => {
  const cases = [
    {
      fixture: 'consultation',
      expect: {
        dossier: 'Replier le dossier',
        reports: 'Insérer le rapport de la consultation en cours (#3 DUPONT Marie) dans le champ où est le curseur',
        ctx: 'Ajouter le texte surligné comme note de la consultation (Ctrl+Alt+C)',
        record: "Démarrer l'enregistrement (Ctrl+Alt+D)",
      },
      current: true,
    },
    {
      fixture: 'history',
      expect: { dossier: 'Afficher le dossier : dictées, notes, photos et fichiers (1)' },
      current: true,
    },
    {
      fixture: 'recording',
      expect: {
        record: "Terminer l'enregistrement (Ctrl+Alt+D)",
        pause: "Mettre l'enregistrement en pause",
        reports: "Insérer le rapport d'une consultation précédente dans le champ où est le curseur",
        ctx: 'Commencer une consultation avec le texte surligné comme première note (Ctrl+Alt+C)',
      },
      current: false,
    },
    { fixture: 'recording', changes: { paused: true }, expect: { pause: "Reprendre l'enregistrement" }, current: false },
    {
      fixture: 'page-audio-message',
      changes: { dossier: { label: '#1 X', items: 0, expanded: false } },
      expect: { patient: "Préparer l'examen ZRF : lit l'examen ouvert dans Xplore et sa demande, choisit le modèle (Ctrl+Alt+E)" },
      current: false,
    },
  ];
  const p = await openWidget(h, view('idle'));
  assert.match(await p.page.getAttribute('#pill', 'title'), /^Tavorin — Ctrl\+Alt\+D pour dicter/);
  for (const c of cases) {
    await show(p, view(c.fixture, c.changes));
    for (const [id, title] of Object.entries(c.expect)) {
      // Said as the button's description: its short label is the one hover text shown.
      assert.equal(await p.page.getAttribute(`#${id}`, 'aria-description'), title, `${c.fixture} ${id}`);
    }
    assert.equal(await p.page.$eval('#reports', (b) => b.classList.contains('current')), c.current, c.fixture);
  }
  await show(p, view('busy'));
  assert.equal(await p.page.getAttribute('#pill', 'title'), '');
  await p.close();
});

test('the chip and the bar buttons write 600-weight 13 px text in the page font', async () => {
  const p = await openWidget(h, view('idle'));
  const fonts = await p.page.evaluate(() => {
    const family = getComputedStyle(document.body).fontFamily;
    return ['chip', 'record', 'reports'].map((id) => {
      const style = getComputedStyle(document.getElementById(id));
      return { id, weight: style.fontWeight, size: style.fontSize, page: style.fontFamily === family };
    });
  });
  assert.deepEqual(fonts, ['chip', 'record', 'reports'].map((id) => ({ id, weight: '600', size: '13px', page: true })));
  await p.close();
});

test('a report waiting for insertion shows the white spinner in place of the reports icon', async () => {
  const p = await openWidget(h, view('consultation', { insertWaiting: true }));
  assert.equal(await p.page.locator('#reports .spinner.white').count(), 1);
  await show(p, view('consultation'));
  assert.equal(await p.page.locator('#reports .spinner').count(), 0);
  assert.equal(await p.page.locator('#reports svg').count(), 1);
  await p.close();
});

describe('the poll and the chip report', () => {
  test('the page asks for the view every 2000 ms while idle only, and a failed poll draws nothing', async () => {
    let answer = view('idle');
    const p = await openWidget(h, answer, { answers: { current_view: () => answer } });
    await p.clock.runFor(1999);
    assert.equal((await p.called('current_view')).length, 1);
    await p.clock.runFor(1);
    await p.waitForInvoke('current_view', 2);

    answer = fail('agent occupé');
    await p.clock.runFor(2000);
    await p.waitForInvoke('current_view', 3);
    assert.equal(await p.page.textContent('#chip'), 'Dictée ▾');

    // The next answer is a recording: drawn, and the poll stops.
    answer = view('recording');
    await p.clock.runFor(2000);
    await p.waitForInvoke('current_view', 4);
    await p.page.waitForFunction(() => document.getElementById('record').classList.contains('rec'));
    await p.clock.runFor(10000);
    assert.equal((await p.called('current_view')).length, 4);
    await p.close();
  });

  test('the chip width goes out once per label and width, never from the card', async () => {
    const p = await openWidget(h, view('idle'));
    await p.waitForInvoke('set_chip_width');
    const first = await p.called('set_chip_width');
    assert.equal(first.length, 1);
    assert.equal(first[0].label, 'Dictée ▾');
    assert.ok(Number.isInteger(first[0].width) && first[0].width > 40 && first[0].width < 220, String(first[0].width));

    await show(p, view('idle', { revision: 2 }));
    await show(p, view('failed-retry'));
    await show(p, view('idle', { revision: 4 }));
    assert.equal((await p.called('set_chip_width')).length, 1);

    // A label longer than the 220 px cap is measured at its full width.
    const long = 'Compte rendu opératoire de chirurgie orthopédique du membre inférieur ▾';
    await show(p, view('idle', { modeLabel: long }));
    const last = (await p.called('set_chip_width')).at(-1);
    assert.equal(last.label, long);
    assert.ok(last.width > 220, String(last.width));
    assert.equal(await p.page.$eval('#chip', (c) => Math.round(c.getBoundingClientRect().width) <= 220), true);
    await p.close();
  });
});

describe('the recording clock', () => {
  const recordingInConsultation = (changes) =>
    view('consultation', {
      phase: 'recording',
      title: 'Écoute',
      recordingSeconds: 65,
      pausable: true,
      revision: 2,
      ...changes,
    });

  test('counts from the view\'s seconds every 500 ms and freezes while paused', async () => {
    const p = await openWidget(h, recordingInConsultation());
    assert.equal(await p.page.textContent('#rectime'), 'Enregistrement 1:05');
    await p.clock.runFor(999);
    assert.equal(await p.page.textContent('#rectime'), 'Enregistrement 1:05');
    await p.clock.runFor(1);
    assert.equal(await p.page.textContent('#rectime'), 'Enregistrement 1:06');
    await p.screenshot('recording-in-consultation');

    await show(p, recordingInConsultation({ paused: true, recordingSeconds: 70 }));
    assert.equal(await p.page.textContent('#rectime'), 'En pause 1:10');
    await p.clock.runFor(5000);
    assert.equal(await p.page.textContent('#rectime'), 'En pause 1:10');

    await show(p, recordingInConsultation({ paused: false, recordingSeconds: 71 }));
    assert.equal(await p.page.textContent('#rectime'), 'Enregistrement 1:11');
    await p.clock.runFor(3000);
    assert.equal(await p.page.textContent('#rectime'), 'Enregistrement 1:14');
    await p.close();
  });

  test('a recording without seconds counts from zero', async () => {
    const p = await openWidget(h, recordingInConsultation({ recordingSeconds: null }));
    assert.equal(await p.page.textContent('#rectime'), 'Enregistrement 0:00');
    await p.clock.runFor(2500);
    assert.equal(await p.page.textContent('#rectime'), 'Enregistrement 0:02');
    await p.close();
  });
});

describe('texts from the agent are never markup', () => {
  const bait = '<img src=x onerror="window.__owned=1"><b>gras</b>';
  const cases = [
    { fixture: 'failed-text', changes: { title: bait, message: bait, text: bait } },
    { fixture: 'busy', changes: { title: bait } },
    { fixture: 'recording-live', changes: { liveText: bait } },
    { fixture: 'idle', changes: { modeLabel: bait } },
    {
      fixture: 'consultation',
      changes: {
        dossier: { label: bait, items: 1, expanded: true },
        consultation: {
          ...view('consultation').consultation,
          label: bait,
          notes: [{ id: bait, kind: 'note', text: bait, name: bait, status: null, createdAt: bait }],
          pending: [{ id: 'c', kind: bait, title: bait, text: bait, loading: false, closable: true, action: { label: bait, command: 'write_normal_exam' }, createdAt: '' }],
        },
      },
    },
    {
      fixture: 'history',
      changes: {
        history: {
          items: [{ id: bait, name: bait, createdAt: '2026-03-10T07:00:00Z', status: bait, current: false, search: bait }],
          retentionHours: 168,
        },
      },
    },
    {
      fixture: 'menu',
      changes: {
        menu: { title: bait, entries: [{ kind: 'item', id: 'x', label: bait, sub: bait, checked: true, enabled: true }, { kind: 'header', id: null, label: bait, sub: null, checked: false, enabled: true }] },
      },
    },
    { fixture: 'page-audio-message', changes: { pageAudio: { state: bait, message: bait, reports: [] } } },
  ];
  let p;
  before(async () => {
    p = await openWidget(h, view('idle'));
  });
  after(() => p?.close());
  for (const c of cases) {
    test(c.fixture, async () => {
      await show(p, view(c.fixture, c.changes));
      await p.clock.runFor(100);
      const found = await p.page.evaluate(() => ({
        injected: document.querySelectorAll('body img:not(#logo), body b').length,
        owned: window.__owned === 1,
        shown: document.body.innerText.includes('<b>gras</b>') || document.getElementById('text').value.includes('<b>gras</b>'),
      }));
      assert.deepEqual(found, { injected: 0, owned: false, shown: true });
    });
  }
});
