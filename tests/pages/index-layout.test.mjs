// What the widget page lays out, read from computed styles and element boxes: the working states' marks,
// whole words in the cards, the preparation view's error line, one hover text per button, the
// shortcuts in this platform's writing, and the open consultation's name and birth date.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from './harness.mjs';
import { openWidget, show, view } from './widget.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

// An element's box, rounded to whole pixels.
function box(p, selector) {
  return p.page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };
  });
}
const inside = (inner, outer) => inner.x >= outer.x && inner.y >= outer.y &&
  inner.x + inner.width <= outer.x + outer.width && inner.y + inner.height <= outer.y + outer.height;

describe('the status strip draws its mark', () => {
  const cases = [
    { fixture: 'recording-live', mark: '#sicon .recdot', size: 10 },
    { fixture: 'busy', mark: '#sicon .spinner', size: 14 },
    { fixture: 'notice', mark: '#sicon .disc', size: 18 },
    { fixture: 'done', mark: '#sicon .disc', size: 18 },
  ];
  for (const c of cases) {
    test(`${c.fixture}: a ${c.size} px round mark inside the strip`, async () => {
      const p = await openWidget(h, view(c.fixture));
      // The layout size: a turning spinner's box on the screen is larger.
      const size = await p.page.$eval(c.mark, (e) => [e.offsetWidth, e.offsetHeight]);
      assert.deepEqual(size, [c.size, c.size]);
      const mark = await box(p, c.mark);
      assert.ok(inside(mark, await box(p, '#status')), 'the mark stays in the strip');
      assert.equal(await p.page.$eval(c.mark, (e) => getComputedStyle(e).borderRadius), '50%');
      await p.close();
    });
  }
});

// Every word of the elements' text that fits a line stays on one line.
async function brokenWords(p, selector) {
  return p.page.$$eval(selector, (nodes) => {
    const broken = [];
    for (const node of nodes) {
      const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode(); t; t = walker.nextNode()) {
        for (const m of t.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(t, m.index);
          range.setEnd(t, m.index + m[0].length);
          const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (lines.size > 1) broken.push(m[0]);
        }
      }
    }
    return broken;
  });
}

test('card texts break between words, never inside one', async () => {
  const message = 'Erreur Internal du service : la dictée est conservée, réessayez depuis Windows ou Linux plus tard.';
  const p = await openWidget(h, view('failed-retry', { message }));
  assert.deepEqual(await brokenWords(p, '#subtitle'), []);
  assert.ok((await box(p, '#subtitle')).height > 20, 'the message takes more than one line');

  const card = { id: 'c1', kind: 'report', title: 'Rapport', text: 'Rédaction impossible : la consultation est conservée, réessayez depuis Windows.', loading: false, closable: true, action: null, createdAt: '2026-03-10T07:55:00Z' };
  const v = view('consultation');
  await show(p, { ...v, consultation: { ...v.consultation, pending: [card] } });
  assert.deepEqual(await brokenWords(p, '#notes .pcard .ntext'), []);
  await p.close();
});

describe("the preparation view's error line is shown inside the panel", () => {
  const cases = [
    { name: 'an invalid date', fields: { pbirth: '31/02/1970' }, error: 'Date ou heure invalide (JJ/MM/AAAA, HH:MM).' },
    {
      name: 'a date in the past, on three lines',
      fields: { plast: 'Dupont', pdate: '01/03/2026' },
      error: 'Impossible de planifier une consultation dans le passé. Choisissez une date et une heure à venir.',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await openWidget(h, view('history'));
      await p.page.click('#hmore');
      await p.page.click('#hprepare');
      for (const [id, value] of Object.entries(c.fields)) await p.page.fill(`#${id}`, value);
      await p.page.click('#padd');
      assert.equal(await p.page.textContent('#perror'), c.error);
      const error = await box(p, '#perror');
      assert.ok(error.height > 0);
      assert.ok(inside(error, await box(p, '#hprep')), `${JSON.stringify(error)} in the view's visible area`);
      assert.ok(inside(error, await box(p, '#hpanel')));
      assert.equal(await p.page.$eval('#hpanel', (e) => e.scrollTop), 0, 'the panel itself does not move');
      await p.close();
    });
  }
});

// Each visible button (and the logo and chip) that shows a short label of the page when the pointer
// rests on it, with what the system would show as its tooltip: the title of the element or of its
// nearest ancestor that has one.
async function doubledLabels(p) {
  const targets = await p.page.evaluate(() => [...document.querySelectorAll('button, #logo, #chip')]
    .filter((e) => e.getClientRects().length > 0 && document.elementFromPoint(...(() => {
      const r = e.getBoundingClientRect();
      return [r.x + r.width / 2, r.y + r.height / 2];
    })()) !== null)
    .map((e, i) => {
      e.dataset.probe = String(i);
      const r = e.getBoundingClientRect();
      return { probe: String(i), id: e.id || e.className, x: r.x + r.width / 2, y: r.y + r.height / 2 };
    }));
  const doubled = [];
  for (const t of targets) {
    await p.emit('pointer', { x: t.x, y: t.y });
    await p.clock.runFor(1300);
    const seen = await p.page.evaluate((probe) => {
      const e = document.querySelector(`[data-probe="${probe}"]`);
      const holder = e && e.closest('[title]');
      return { label: !document.getElementById('tip').hidden, tooltip: holder ? holder.getAttribute('title') : '' };
    }, t.probe);
    await p.emit('pointer', null);
    if (seen.label && seen.tooltip !== '') doubled.push(`${t.id}: ${seen.tooltip}`);
  }
  return { doubled, count: targets.length };
}

describe('one hover text at a time', () => {
  for (const fixture of ['idle', 'recording', 'consultation', 'history', 'exam', 'menu']) {
    test(`${fixture}: a button with a short label shows no system tooltip`, async () => {
      const p = await openWidget(h, view(fixture));
      const { doubled, count } = await doubledLabels(p);
      assert.ok(count > 0);
      assert.deepEqual(doubled, []);
      await p.close();
    });
  }

  test('the short label of each bar button still shows, and its long text stays as its description', async () => {
    const p = await openWidget(h, view('idle'));
    const centre = await p.page.$eval('#record', (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await p.emit('pointer', centre);
    await p.clock.runFor(1300);
    assert.equal(await p.page.textContent('#tip'), 'Enregistrer');
    assert.equal(await p.page.getAttribute('#record', 'aria-description'), "Démarrer l'enregistrement (Ctrl+Alt+D)");
    await p.close();
  });
});

test('the shortcuts are written Ctrl+Alt+ off a Mac', async () => {
  const p = await openWidget(h, view('idle'));
  const found = [];
  for (const fixture of ['idle', 'recording', 'consultation', 'failed-text', 'page-audio-message']) {
    await show(p, view(fixture));
    await p.emit('inline', { phase: 'recording', seconds: 3 });
    found.push(...await p.page.evaluate(() => {
      const out = [];
      for (const e of document.querySelectorAll('body *:not(script)')) {
        for (const a of e.attributes) if (/[⌃⌥]/.test(a.value)) out.push(`${e.id}[${a.name}]`);
        for (const n of e.childNodes) if (n.nodeType === 3 && /[⌃⌥]/.test(n.data)) out.push(`${e.id} text`);
      }
      return out;
    }));
  }
  assert.deepEqual([...new Set(found)], []);
  assert.match(await p.page.getAttribute('#pill', 'title'), /^$|Ctrl\+Alt\+D/);
  assert.match(await p.page.getAttribute('#text', 'title'), /Ctrl\+Alt\+D pour y dicter/);
  await p.close();

  // On a Mac, the symbols, as the set-up page writes them there.
  const mac = await openWidget(h, view('idle'), { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15' });
  assert.equal(await mac.page.getAttribute('#record', 'aria-description'), "Démarrer l'enregistrement (⌃⌥D)");
  await mac.close();
});

describe("the open consultation's patient", () => {
  const label = '#3 DUPONT-LEFEBVRE DE LA TOUR Marie-Christine Anne 12/03/1956';

  // The name cut with an ellipsis where it must be, the birth date whole and in the panel.
  async function reads(p, nameSel, dateSel, frameSel) {
    const date = await box(p, dateSel);
    assert.equal((await p.page.textContent(dateSel)).trim(), '12/03/1956');
    assert.ok(date.width > 0 && inside(date, await box(p, frameSel)), `${JSON.stringify(date)} shown`);
    const whole = await p.page.$eval(dateSel, (e) => e.scrollWidth <= e.clientWidth + 1);
    assert.ok(whole, 'the date is not cut');
    const name = await p.page.$eval(nameSel, (e) => ({ text: e.textContent, cut: e.scrollWidth > e.clientWidth, ellipsis: getComputedStyle(e).textOverflow }));
    assert.ok(name.text.startsWith('#3 DUPONT'), name.text);
    assert.equal(name.ellipsis, 'ellipsis');
    return name;
  }

  test('the panel header shows the name, shortened before the birth date', async () => {
    const v = view('consultation');
    const p = await openWidget(h, { ...v, dossier: { ...v.dossier, label }, consultation: { ...v.consultation, label } });
    const name = await reads(p, '#session .sname', '#session .sdate', '#phead');
    assert.ok(name.cut, 'this long a name is cut');
    const header = await box(p, '#phead');
    const session = await box(p, '#session');
    assert.ok(session.width > header.width / 2, `the name uses the header (${session.width} of ${header.width})`);
    await p.screenshot('consultation-long-name');
    await p.close();
  });

  test('a short name is whole, its date beside it', async () => {
    const v = view('consultation');
    const short = '#3 DUPONT Marie 12/03/1956';
    const p = await openWidget(h, { ...v, consultation: { ...v.consultation, label: short } });
    assert.equal(await p.page.textContent('#session'), `${short} ▾`);
    assert.equal(await p.page.$eval('#session .sname', (e) => e.scrollWidth > e.clientWidth), false);
    await p.close();
  });

  // Beside the consultation's mark (✓ written, ! not yet saved, or none) the name takes all the room the
  // header has: whole when it fits there, cut only when it does not, and then with no room left over.
  describe('the name takes the room beside the mark', () => {
    const marks = [
      { mark: '✓', change: { written: true, unsaved: false } },
      { mark: '!', change: { written: false, unsaved: true } },
      { mark: '', change: { written: false, unsaved: false } },
    ];
    const names = [
      { label: '#3 DUPONT Jean-Pierre', cut: false },
      { label: '#3 DUPONT Jean 12/03/1956', cut: false },
      { label: '#3 DUPONT Jean-Pierre Marcel', cut: true },
      { label: '#3 DUPONT Jean-Pierre Marcel 12/03/1956', cut: true },
    ];
    for (const m of marks) {
      for (const n of names) {
        test(`${n.label} beside «${m.mark}»`, async () => {
          const v = view('consultation');
          const p = await openWidget(h, { ...v, consultation: { ...v.consultation, ...m.change, label: n.label } });
          assert.equal(await p.page.textContent('#pstatus'), m.mark);
          const name = await p.page.$eval('#session .sname', (e) => ({ text: e.textContent, cut: e.scrollWidth > e.clientWidth }));
          assert.equal(name.text, n.label.replace(/ 12\/03\/1956$/u, ''));
          assert.equal(name.cut, n.cut, `${n.label} ${n.cut ? 'fits' : 'is cut'}`);
          // The room the header's items leave unused: between them and its edges, and beside the mark.
          const unused = await p.page.$eval('#phead', (head) => {
            const style = getComputedStyle(head);
            const items = [...head.children].filter((e) => e.getClientRects().length > 0);
            const used = items.reduce((sum, e) => sum + e.getBoundingClientRect().width, 0);
            const status = head.querySelector('#pstatus');
            const mark = status.firstElementChild;
            const marked = mark ? mark.getBoundingClientRect().width + parseFloat(getComputedStyle(mark).marginLeft) : 0;
            return head.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - used -
              parseFloat(style.columnGap) * (items.length - 1) + status.getBoundingClientRect().width - marked;
          });
          if (n.cut) assert.ok(Math.abs(unused) < 1, `the cut name leaves ${unused} px unused`);
          await p.close();
        });
      }
    }
  });

  const folded = [
    { name: 'folded', change: (c) => ({ ...c, expanded: false }) },
    { name: 'without items', change: (c) => ({ ...c, notes: [], pending: [], pendingAudios: 0 }) },
  ];
  for (const f of folded) {
    test(`a consultation ${f.name} still shows its header`, async () => {
      const v = view('consultation');
      const consultation = f.change({ ...v.consultation, label });
      const p = await openWidget(h, { ...v, consultation, panelHeight: 50 });
      await reads(p, '#session .sname', '#session .sdate', '#panel');
      assert.equal(await p.page.$eval('#notes', (e) => e.getClientRects().length), 0, 'no list');
      assert.ok(inside(await box(p, '#phead'), await box(p, '#panel')));
      await p.close();
    });
  }

  test('a long name in the reports panel keeps its birth date', async () => {
    const v = view('history');
    const items = [{ ...v.history.items[1], name: label }];
    const p = await openWidget(h, { ...v, history: { ...v.history, items } });
    await reads(p, '.hitem .hname .sname', '.hitem .hname .sdate', '.hitem');
    await p.close();
  });
});

describe("the strip's notice is read whole", () => {
  const cases = [
    'Mise à jour : vérification impossible',
    'Texte surligné ajouté en note',
    'Mise à jour 1.2.3 prête : installée à la fin de la dictée en cours',
  ];
  for (const title of cases) {
    test(title, async () => {
      const p = await openWidget(h, view('notice', { title }));
      const text = await p.page.$eval('#stext', (e) => ({
        text: e.textContent,
        cut: e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1,
      }));
      assert.deepEqual(text, { text: title, cut: false });
      assert.ok(inside(await box(p, '#stext'), await box(p, '#status')));
      await p.close();
    });
  }
});

// Where nothing composites, the agent cuts the window to the boxes the page tells it it draws: each shown
// box whole, with its corners' radius, and a new report whenever they change.
describe('the page tells the agent the boxes it draws', () => {
  // The last boxes reported, rounded to whole pixels, top first.
  async function reported(p) {
    const calls = await p.called('set_shape');
    assert.ok(calls.length > 0, 'no boxes reported');
    return calls.at(-1).boxes
      .map((b) => ({ x: Math.round(b.x), y: Math.round(b.y), width: Math.round(b.width), height: Math.round(b.height), radius: b.radius }))
      .sort((a, b) => a.y - b.y);
  }
  const pill = (y) => ({ x: 4, y, width: 300, height: 94, radius: 22 });
  const cases = [
    { fixture: 'idle', boxes: [pill(4)] },
    { fixture: 'notice', boxes: [{ x: 4, y: 4, width: 300, height: 36, radius: 18 }, pill(46)] },
    { fixture: 'consultation', boxes: [{ x: 4, y: 4, width: 300, height: 260, radius: 16 }, pill(270)] },
  ];
  for (const c of cases) {
    test(`${c.fixture}: its boxes`, async () => {
      const p = await openWidget(h, view(c.fixture));
      await p.waitForInvoke('set_shape');
      assert.deepEqual(await reported(p), c.boxes);
      await p.close();
    });
  }

  test('a change of boxes is told, a redraw of the same is not', async () => {
    const p = await openWidget(h, view('consultation'));
    await p.waitForInvoke('set_shape');
    const before = (await p.called('set_shape')).length;
    await show(p, view('consultation'));
    assert.equal((await p.called('set_shape')).length, before, 'the same boxes again');
    await show(p, view('idle'));
    await p.waitFor(async () => (await reported(p)).length === 1, 'the panel gone from the boxes');
    assert.deepEqual(await reported(p), [pill(4)]);
    await p.close();
  });
});
