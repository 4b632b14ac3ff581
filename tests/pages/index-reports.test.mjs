// The reports panel: day groups, expiry, search, selection and delete, and prepared consultations.
// The page's clock stands at Tuesday 10 March 2026, 09:00 in Zurich (08:00 UTC).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fail, startHarness } from './harness.mjs';
import { commands, openWidget, show, view } from './widget.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const item = (id, name, createdAt, extra = {}) => ({ id, name, createdAt, status: 'completed', current: false, search: '', ...extra });
const withItems = (items, retentionHours = 168) => view('history', { history: { items, retentionHours } });

const listed = (p) =>
  p.page.$$eval('#hlist > *', (els) =>
    els.map((e) => {
      if (e.classList.contains('hday')) return `[${e.textContent}]`;
      if (e.classList.contains('hempty')) return `(${e.textContent})`;
      const mark = e.querySelector('.hsched') ? 'clock' : e.querySelector('.hdot').className.replace('hdot', '').trim();
      return `${e.querySelector('.hname').textContent} | ${e.querySelector('.hwhen').textContent} | ${mark} | ${e.className.replace('hitem', '').trim()} | ${e.title}`;
    }),
  );

// A promise the test settles by hand, for answers that arrive later.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, ko) => {
    resolve = ok;
    reject = ko;
  });
  return { promise, resolve, reject };
}

test('the fixture: days newest first, times, expiry, scheduled reports and status dots', async () => {
  const p = await openWidget(h, view('history'));
  assert.deepEqual(await listed(p), [
    '[mercredi 11/03]',
    '#1 MÜLLER Jürg | 08:30 · Planifiée | clock |  | Ouvrir ce dossier',
    '[mardi 10/03]',
    '#2 Lefèvre Hélène | 07:45 · Expire dans 167 h | completed | current | Consultation ouverte',
    '#1 BERNARD Paul | 07:05 · Expire dans 167 h | pending |  | Ouvrir ce dossier',
    '[lundi 09/03]',
    '#5 <b>Dupond</b> & fils | 16:20 · Expire dans 152 h | processing |  | Ouvrir ce dossier',
    '[mardi 03/03]',
    '#4 Rapport | 07:00 · Expire dans 0 h | failed |  | Ouvrir ce dossier',
  ]);
  assert.equal(await p.page.$eval('.hday', (d) => d.innerText), 'Mercredi 11/03');
  assert.equal(await p.page.$eval('.hwhen.sched', (d) => getComputedStyle(d).color), 'rgb(112, 92, 238)');
  await p.screenshot('panel-reports');
  await p.close();
});

describe('the list', () => {
  let p;
  before(async () => {
    p = await openWidget(h, view('history'));
  });
  after(() => p?.close());

  test('hours left before expiry', async () => {
    const cases = [
      { at: '2026-03-03T06:00:00Z', retention: 168, want: '07:00 · Expire dans 0 h' },
      { at: '2026-03-10T02:50:00Z', retention: 720, want: '03:50 · Expire dans 715 h' },
      { at: '2026-03-10T07:00:00.001Z', retention: 168, want: '08:00 · Expire dans 168 h' },
      { at: '2026-01-01T00:00:00Z', retention: 168, want: '01:00 · Expire dans 0 h' },
    ];
    for (const c of cases) {
      await show(p, withItems([item('a', 'A', c.at)], c.retention));
      const [, row] = await listed(p);
      assert.equal(row.split(' | ')[1], c.want, JSON.stringify(c));
    }
  });

  test('"todo" shows the oldest day first and the earliest report first inside a day', async () => {
    await show(p, withItems([
      item('a', 'Lundi tôt', '2026-03-09T07:00:00Z'),
      item('b', 'Mardi tard', '2026-03-10T07:50:00Z'),
      item('c', 'Lundi tard', '2026-03-09T16:00:00Z'),
      item('d', 'Mardi tôt', '2026-03-10T06:00:00Z'),
    ]));
    const names = async () => (await listed(p)).map((r) => r.split(' | ')[0]);
    assert.deepEqual(await names(), ['[mardi 10/03]', 'Mardi tard', 'Mardi tôt', '[lundi 09/03]', 'Lundi tard', 'Lundi tôt']);
    await p.page.click('#hsort');
    assert.deepEqual(await names(), ['[lundi 09/03]', 'Lundi tôt', 'Lundi tard', '[mardi 10/03]', 'Mardi tôt', 'Mardi tard']);
    assert.equal(await p.page.getAttribute('#hsort', 'aria-description'), 'Trié dans l\'ordre des consultations');
    await p.page.click('#hsort');
    assert.equal(await p.page.getAttribute('#hsort', 'aria-description'), 'Trié par plus récent');
  });

  test('an empty list says so', async () => {
    await show(p, withItems([]));
    assert.deepEqual(await listed(p), ['(Aucun rapport trouvé)']);
  });

  test('a card opens its report; "Nouveau rapport" leaves the consultation; X closes the panel', async () => {
    await show(p, view('history'));
    await p.clear();
    await p.page.click('.hitem >> text=BERNARD');
    await p.page.click('#hnew');
    await p.page.click('#hclose');
    assert.deepEqual(await commands(p), [
      ['choose_consultation', { id: 'r-today-2' }],
      ['choose_consultation', { id: null }],
      ['toggle_history', {}],
    ]);
  });
});

describe('search', () => {
  const items = [
    item('r1', '#1 Lefèvre Hélène', '2026-03-10T07:00:00Z', { search: 'gonarthrose genou' }),
    item('r2', '#2 LEFEBVRE Marc', '2026-03-10T07:10:00Z'),
    item('r3', '#3 Martin Zoé', '2026-03-10T07:20:00Z', { search: '' }),
  ];
  const names = async (p) => (await listed(p)).filter((r) => !r.startsWith('[')).map((r) => r.split(' | ')[0]);

  test('matching folds accents and case and takes the words in any order', async () => {
    const p = await openWidget(h, withItems(items), { answers: { search_reports: [] } });
    await p.page.click('#hsearch');
    assert.equal(await p.page.isVisible('#hquery'), true);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'hquery');
    const cases = [
      { q: '', want: ['#3 Martin Zoé', '#2 LEFEBVRE Marc', '#1 Lefèvre Hélène'] },
      { q: '   ', want: ['#3 Martin Zoé', '#2 LEFEBVRE Marc', '#1 Lefèvre Hélène'] },
      { q: 'LEFEVRE', want: ['#1 Lefèvre Hélène'] },
      { q: 'helene lefèvre', want: ['#1 Lefèvre Hélène'] },
      { q: 'zoe', want: ['#3 Martin Zoé'] },
      { q: 'genou', want: ['#1 Lefèvre Hélène'] },
      { q: 'lef', want: ['#2 LEFEBVRE Marc', '#1 Lefèvre Hélène'] },
      { q: 'xyz', want: ['(Aucun rapport ne correspond à ce patient.)'] },
    ];
    for (const c of cases) {
      await p.page.fill('#hquery', c.q);
      const got = c.want[0].startsWith('(') ? await listed(p) : await names(p);
      assert.deepEqual(got, c.want, JSON.stringify(c.q));
    }
    await p.screenshot('panel-reports-search');
    await p.page.press('#hquery', 'Escape');
    assert.equal(await p.page.isVisible('#hsearchrow'), false);
    assert.equal((await names(p)).length, 3);
    await p.close();
  });

  test('the service search runs 450 ms after typing, for two characters or more, and only its own query counts', async () => {
    const pending = [];
    const p = await openWidget(h, withItems(items), {
      answers: {
        search_reports: (args) => {
          const d = deferred();
          pending.push({ args, d });
          return d.promise;
        },
      },
    });
    await p.page.click('#hsearch');
    await p.page.fill('#hquery', 'g');
    await p.clock.runFor(1000);
    assert.deepEqual(await p.called('search_reports'), []);

    await p.page.fill('#hquery', 'dict');
    await p.clock.runFor(449);
    assert.deepEqual(await p.called('search_reports'), []);
    await p.clock.runFor(1);
    await p.waitForInvoke('search_reports');
    assert.deepEqual(pending.map((x) => x.args), [{ query: 'dict' }]);

    // The query changes before the answer comes: the answer is dropped.
    await p.page.fill('#hquery', ' dicté ');
    pending[0].d.resolve(['r3']);
    await p.settle();
    assert.deepEqual(await listed(p), ['(Aucun rapport ne correspond à ce patient.)']);

    await p.clock.runFor(450);
    await p.waitForInvoke('search_reports', 2);
    assert.deepEqual(pending[1].args, { query: 'dicté' });
    pending[1].d.resolve(['r3', 'r-unknown']);
    await p.page.waitForSelector('.hitem');
    assert.deepEqual(await names(p), ['#3 Martin Zoé']);

    // A failing search keeps the local filter.
    await p.page.fill('#hquery', 'lefebvre');
    await p.clock.runFor(450);
    await p.waitForInvoke('search_reports', 3);
    pending[2].d.reject(new Error('réseau : hors ligne'));
    await p.settle();
    assert.deepEqual(await names(p), ['#2 LEFEBVRE Marc']);
    await p.close();
  });
});

test('selection and the two-click delete', async () => {
  const p = await openWidget(h, view('history'));
  const button = () => p.page.evaluate(() => {
    const b = document.getElementById('hdelete');
    return b.hidden ? null : b.textContent;
  });
  await p.page.click('#hselect');
  assert.equal(await p.page.getAttribute('#hselect', 'aria-description'), 'Annuler la sélection');
  assert.equal(await button(), null);
  assert.equal(await p.page.locator('.hitem.current').count(), 0, 'no current look while selecting');
  assert.equal(await p.page.locator('.hitem[title=""]').count(), 5);

  await p.page.click('.hitem >> text=BERNARD');
  assert.equal(await button(), 'Supprimer 1 rapport');
  await p.page.click('.hitem >> text=MÜLLER');
  assert.equal(await button(), 'Supprimer 2 rapports');
  await p.page.click('#hdelete');
  assert.equal(await button(), 'Confirmer : supprimer 2 rapports');
  await p.screenshot('panel-reports-delete');
  await p.page.click('.hitem >> text=Rapport');
  assert.equal(await button(), 'Supprimer 3 rapports');
  await p.page.click('.hitem >> text=Rapport');
  assert.equal(await button(), 'Supprimer 2 rapports');
  assert.deepEqual(await p.called('choose_consultation'), []);

  await p.page.click('#hdelete');
  await p.page.click('#hdelete');
  assert.deepEqual(await p.called('delete_reports'), [{ ids: ['r-today-2', 'r-tomorrow'] }]);
  assert.equal(await button(), null);
  assert.equal(await p.page.getAttribute('#hselect', 'aria-description'), 'Sélectionner');
  assert.equal(await p.page.locator('.hitem.current').count(), 1);

  // Leaving selection mode forgets the selection and the confirmation.
  await p.page.click('#hselect');
  await p.page.click('.hitem >> text=BERNARD');
  await p.page.click('#hdelete');
  await p.page.click('#hselect');
  await p.page.click('#hselect');
  assert.equal(await button(), null);
  await p.close();
});

describe('prepared consultations', () => {
  async function openPrep(answers = {}) {
    const p = await openWidget(h, view('history'), { answers: { create_prepared: 1, ...answers } });
    await p.page.click('#hmore');
    await p.page.click('#hprepare');
    return p;
  }
  const error = (p) => p.page.textContent('#perror');

  test('the manual form makes one record with the identity note, today at 09:00 by default', async () => {
    const created = deferred();
    const p = await openPrep({ create_prepared: () => created.promise });
    assert.equal(await p.page.textContent('#ptitle'), 'Préparer des consultations');
    assert.equal(await p.page.inputValue('#pdate'), '10/03/2026');
    assert.equal(await p.page.textContent('#padd'), 'Ajouter la consultation');
    await p.screenshot('panel-reports-prepare');
    await p.page.fill('#plast', '  dupont ');
    await p.page.fill('#pfirst', ' Marie ');
    await p.page.fill('#pbirth', '3/4/1970');
    await p.page.fill('#pdate', '');
    await p.page.click('#padd');
    assert.deepEqual(await p.called('create_prepared'), [{
      appointments: [{
        name: 'DUPONT Marie 03/04/1970',
        iso: '2026-03-10T08:00:00.000Z',
        note: 'Nom : DUPONT\nPrénom : Marie\nNé(e) le : 03/04/1970',
      }],
    }]);
    assert.equal(await p.page.textContent('#padd'), 'Création…');
    created.resolve(1);
    await p.page.waitForSelector('#hprep', { state: 'hidden' });
    assert.deepEqual(
      await p.page.evaluate(() => ['plast', 'pfirst', 'pbirth', 'ptime', 'pdate'].map((id) => document.getElementById(id).value)),
      ['', '', '', '', ''],
    );
    assert.equal(await p.page.isVisible('#hlist'), true);
    await p.close();
  });

  test('dates and times are checked before anything is sent', async () => {
    const p = await openPrep({ create_prepared: fail('HTTP 500') });
    const cases = [
      { last: 'Durand', birth: '31/02/1970', date: '12/03/2026', time: '10:00', error: 'Date ou heure invalide (JJ/MM/AAAA, HH:MM).' },
      { last: 'Durand', birth: '', date: '2026-03-12', time: '10:00', error: 'Date ou heure invalide (JJ/MM/AAAA, HH:MM).' },
      { last: 'Durand', birth: '', date: '12/03/2026', time: '10h00', error: 'Date ou heure invalide (JJ/MM/AAAA, HH:MM).' },
      { last: 'Durand', birth: '', date: '12/03/2026', time: '25:99', error: 'Date ou heure invalide (JJ/MM/AAAA, HH:MM).' },
      { last: 'Durand', birth: '', date: '29/02/2026', time: '', error: 'Date ou heure invalide (JJ/MM/AAAA, HH:MM).' },
      { last: '', birth: '', date: '12/03/2026', time: '10:00', error: 'Ajoutez au moins un nom de patient et une heure.' },
      { last: 'Durand', birth: '', date: '09.03.2026', time: '10:00', error: 'Impossible de planifier une consultation dans le passé. Choisissez une date et une heure à venir.' },
      { last: 'Durand', birth: '', date: '', time: '8:59', error: 'Impossible de planifier une consultation dans le passé. Choisissez une date et une heure à venir.' },
    ];
    for (const c of cases) {
      await p.page.fill('#plast', c.last);
      await p.page.fill('#pfirst', '');
      await p.page.fill('#pbirth', c.birth);
      await p.page.fill('#pdate', c.date);
      await p.page.fill('#ptime', c.time);
      await p.page.click('#padd');
      assert.equal(await error(p), c.error, JSON.stringify(c));
    }
    assert.deepEqual(await p.called('create_prepared'), []);

    // Accepted forms: a one-digit hour, dots or dashes, a leap day; a failure keeps the form.
    await p.page.fill('#pdate', '1-4-2026');
    await p.page.fill('#ptime', '9:30');
    await p.page.click('#padd');
    await p.page.waitForFunction(() => document.getElementById('perror').textContent.startsWith('Impossible de créer'));
    assert.deepEqual(await p.called('create_prepared'), [{
      appointments: [{ name: 'DURAND', iso: '2026-04-01T07:30:00.000Z', note: 'Nom : DURAND' }],
    }]);
    assert.equal(await p.page.inputValue('#plast'), 'Durand');
    assert.equal(await p.page.isVisible('#hprep'), true);
    assert.equal(await p.page.textContent('#padd'), 'Ajouter la consultation');
    await p.close();
  });

  test('an agenda read becomes rows to check, sent sorted by time', async () => {
    const agenda = deferred();
    const p = await openPrep({ read_agenda: () => agenda.promise });
    await p.page.click('#pfile');
    assert.deepEqual(await p.called('read_agenda'), [{ source: 'file' }]);
    assert.equal(await p.page.textContent('#phint'), "Lecture de l'agenda…");
    assert.equal(await p.page.isDisabled('#pcapture'), true);
    agenda.resolve([
      { patientName: 'Claire <i>Roux</i>', date: '2026-03-12', time: '14:30', confidence: 0.9 },
      { patientName: 'Paul Morel', date: '12/03/2026', time: '08:15' },
      { patientName: '', date: '2026-03-12', time: '09:00' },
      { patientName: 'Anne Petit', time: '11:00' },
    ]);
    await p.page.waitForSelector('.prow');
    assert.equal(await p.page.textContent('#ptitle'), 'Vérifier les consultations');
    const rows = await p.page.$$eval('.prow', (rs) => rs.map((r) => [...r.querySelectorAll('input[type=text]')].map((f) => f.value)));
    assert.deepEqual(rows, [
      ['Claire <i>Roux</i>', '12/03/2026', '14:30'],
      ['Paul Morel', '10/03/2026', '08:15'],
      ['Anne Petit', '10/03/2026', '11:00'],
    ]);
    assert.equal(await p.page.textContent('#pgo'), 'Créer 3 consultations');
    await p.screenshot('panel-reports-agenda-rows');

    // Paul Morel's row today at 08:15 is past: moved by hand to the 12th.
    await p.page.fill('.prow >> nth=1 >> .pdatef', '12/03/2026');
    await p.page.click('#pgo');
    assert.deepEqual(await p.called('create_prepared'), [{
      appointments: [
        { name: 'Anne Petit', iso: '2026-03-10T10:00:00.000Z', note: null },
        { name: 'Paul Morel', iso: '2026-03-12T07:15:00.000Z', note: null },
        { name: 'Claire <i>Roux</i>', iso: '2026-03-12T13:30:00.000Z', note: null },
      ],
    }]);
    await p.close();
  });

  test('unticking rows lowers the count; none left gives the missing-name error', async () => {
    const p = await openPrep({ read_agenda: [{ patientName: 'A', date: '2026-03-12', time: '10:00' }, { patientName: 'B', date: '2026-03-12', time: '11:00' }] });
    await p.page.click('#pfile');
    await p.page.waitForSelector('.prow');
    await p.page.uncheck('.prow >> nth=0 >> input[type=checkbox]');
    assert.equal(await p.page.textContent('#pgo'), 'Créer 1 consultation');
    await p.page.uncheck('.prow >> nth=1 >> input[type=checkbox]');
    assert.equal(await p.page.textContent('#pgo'), 'Créer 0 consultation');
    await p.page.click('#pgo');
    assert.equal(await error(p), 'Ajoutez au moins un nom de patient et une heure.');
    assert.deepEqual(await p.called('create_prepared'), []);
    await p.page.click('#preset');
    assert.equal(await p.page.textContent('#ptitle'), 'Préparer des consultations');
    assert.equal(await error(p), '');
    await p.close();
  });

  test('agenda answers: cancel, nothing readable, failure', async () => {
    const cases = [
      { answer: null, error: '' },
      { answer: [], error: "Aucun rendez-vous n'a pu être lu dans cet agenda." },
      { answer: [{ patientName: '', date: '2026-03-12' }], error: "Aucun rendez-vous n'a pu être lu dans cet agenda." },
      { answer: fail("Capture d'écran : bientôt sur Windows. Ajoutez une image avec le bouton fichier."), error: "Impossible de lire l'agenda. Veuillez réessayer.", source: 'capture' },
    ];
    const p = await openPrep();
    for (const c of cases) {
      p.answer('read_agenda', c.answer);
      await p.clear();
      await p.page.click(c.source === 'capture' ? '#pcapture' : '#pfile');
      await p.page.waitForFunction(() => !document.getElementById('pfile').disabled);
      assert.equal(await error(p), c.error, JSON.stringify(c.answer));
      assert.equal(await p.page.textContent('#ptitle'), 'Préparer des consultations');
      assert.equal(await p.page.textContent('#phint'), "Capture d'écran, photo ou PDF de votre agenda");
      assert.deepEqual(await p.called('read_agenda'), [{ source: c.source || 'file' }]);
    }
    await p.close();
  });

  test('the preparation view survives closing and reopening the panel; back returns to the list', async () => {
    const p = await openPrep();
    await show(p, view('idle'));
    assert.equal(await p.page.isVisible('#hpanel'), false);
    await show(p, view('history'));
    assert.equal(await p.page.isVisible('#hprep'), true);
    assert.equal(await p.page.isVisible('#hlistview'), false);
    await p.page.click('#pback');
    assert.equal(await p.page.isVisible('#hprep'), false);
    assert.equal(await p.page.locator('.hitem').count(), 5);
    await p.close();
  });
});
