// The live page: the take's text and the formatting style from live_text events.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const state = (p) =>
  p.page.evaluate(() => {
    const text = document.getElementById('text');
    const dot = document.getElementById('dot');
    return {
      text: text.textContent,
      formatting: document.getElementById('bubble').classList.contains('formatting'),
      colour: getComputedStyle(text).color,
      italic: getComputedStyle(text).fontStyle === 'italic',
      dot: getComputedStyle(dot).backgroundColor,
    };
  });

const grey = { colour: 'rgb(138, 138, 163)', italic: true, dot: 'rgb(229, 72, 77)' };
const dark = { colour: 'rgb(26, 26, 41)', italic: false, dot: 'rgb(112, 92, 238)' };

test('each live_text event sets the text and the style', async () => {
  const p = await h.open('live.html');
  await p.page.waitForFunction(() => document.getElementById('text') !== null);
  assert.deepEqual(p.listened(), ['live_text']);
  assert.equal((await state(p)).text, '', 'empty before the first event');

  const cases = [
    { name: 'dictating', payload: { text: 'Le patient présente' }, text: 'Le patient présente', formatting: false, look: grey },
    { name: 'formatting', payload: { text: 'Le patient présente une toux.', formatting: true }, text: 'Le patient présente une toux.', formatting: true, look: dark },
    { name: 'back to dictating', payload: { text: 'Suite' }, text: 'Suite', formatting: false, look: grey },
    { name: 'no payload', payload: null, text: '…', formatting: false, look: grey },
    { name: 'empty text', payload: { text: '' }, text: '…', formatting: false, look: grey },
    { name: 'truthy formatting', payload: { text: 'x', formatting: 1 }, text: 'x', formatting: true, look: dark },
    { name: 'markup stays text', payload: { text: '<b>gras</b>' }, text: '<b>gras</b>', formatting: false, look: grey },
  ];
  for (const c of cases) {
    await p.emit('live_text', c.payload);
    const s = await state(p);
    assert.equal(s.text, c.text, c.name);
    assert.equal(s.formatting, c.formatting, c.name);
    assert.deepEqual({ colour: s.colour, italic: s.italic, dot: s.dot }, c.look, c.name);
  }
  assert.equal(await p.page.locator('#text b').count(), 0);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the dot pulses only while the page is in view', async () => {
  // The window stays hidden between takes: a hidden page must not keep its web process busy.
  const p = await h.open('live.html');
  await p.page.waitForFunction(() => document.getElementById('text') !== null);
  const animation = () => p.page.evaluate(() => getComputedStyle(document.getElementById('dot')).animationName);
  const seen = (hidden) =>
    p.page.evaluate((hidden) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
  assert.equal(await animation(), 'pulse', 'in view');
  await seen(true);
  assert.equal(await animation(), 'none', 'hidden');
  await seen(false);
  assert.equal(await animation(), 'pulse', 'in view again');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a long take keeps its last lines in view', async () => {
  const p = await h.open('live.html', { viewport: { width: 420, height: 90 } });
  await p.page.waitForFunction(() => document.getElementById('text') !== null);
  const lines = Array.from({ length: 12 }, (_, i) => `ligne ${i + 1}`).join('\n');
  await p.emit('live_text', { text: lines });
  const box = await p.page.evaluate(() => {
    const bubble = document.getElementById('bubble').getBoundingClientRect();
    const text = document.getElementById('text').getBoundingClientRect();
    return { bubbleTop: bubble.top, bubbleBottom: bubble.bottom, textTop: text.top, textBottom: text.bottom };
  });
  assert.ok(box.bubbleBottom <= 90 - 6 + 0.5, 'bubble stays 6 px above the bottom edge');
  assert.ok(box.bubbleTop >= 6 - 0.5, 'bubble no higher than the window less 12 px');
  assert.ok(box.textTop < box.bubbleTop, 'the first lines are cut off at the top');
  assert.ok(box.textBottom <= box.bubbleBottom, 'the last line is in view');
  await p.screenshot('live-long-take');
  await p.close();
});
