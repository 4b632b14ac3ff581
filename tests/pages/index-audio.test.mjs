// The page-audio panel: segments fetched through the agent, joined into one WAV and played from memory.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { bytes, fail, startHarness } from './harness.mjs';
import { commands, openWidget, show, view } from './widget.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

// A WAV file: 16-bit PCM from integer samples, or 32-bit float (format 3) from float samples.
function wav({ rate = 16000, channels = 1, samples, float = false }) {
  const width = float ? 4 : 2;
  const frames = samples.length / channels;
  const buf = Buffer.alloc(44 + samples.length * width);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + samples.length * width, 4);
  buf.write('WAVE', 8);
  buf.write('fmt ', 12);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(float ? 3 : 1, 20);
  buf.writeUInt16LE(channels, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * channels * width, 28);
  buf.writeUInt16LE(channels * width, 32);
  buf.writeUInt16LE(width * 8, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(samples.length * width, 40);
  samples.forEach((s, i) => (float ? buf.writeFloatLE(s, 44 + 4 * i) : buf.writeInt16LE(s, 44 + 2 * i)));
  assert.equal(frames % 1, 0);
  return buf;
}
const silence = (seconds, rate = 16000) => wav({ rate, samples: new Array(Math.round(seconds * rate)).fill(0) });

const segment = (n, createdAt = `2026-03-10T07:1${n}:00Z`) => ({
  audioId: `a-${n}`, createdAt, durationMs: null, url: `https://storage.test/a-${n}.wav`,
});
const report = (id, title, createdAt, audios) => ({ reportId: id, title, createdAt, audios });
const withReports = (reports) =>
  view('page-audio', { pageAudio: { state: 'found', message: null, reports } });
const when = (iso) =>
  new Intl.DateTimeFormat('fr-CH', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit', timeZone: 'Europe/Zurich' }).format(new Date(iso));

// Answers page_audio_segment from a table of url -> file bytes (or a failure).
const segmentsFrom = (files) => (args) => {
  if (!(args.url in files)) throw new Error('segment inconnu');
  return files[args.url];
};

async function panel(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const controls = [...document.querySelectorAll('#acontrols button, #acontrols input')];
    return {
      report: $('areport')?.textContent ?? null,
      segments: $('aseg')?.textContent ?? null,
      time: $('atime')?.textContent ?? null,
      enabled: controls.filter((c) => !c.disabled).length,
      controls: controls.length,
      message: document.querySelector('#abody .amsg')?.textContent ?? null,
    };
  });
}
const ready = (p) => p.page.waitForFunction(() => {
  const s = document.getElementById('aseg');
  return s && s.textContent !== "Chargement de l'audio…";
});

// The joined recording, read back from the player's in-memory address.
async function joined(p) {
  const [src, data] = await p.page.evaluate(async () => {
    const src = document.getElementById('player').src;
    const buf = await (await fetch(src)).arrayBuffer();
    return [src, Array.from(new Uint8Array(buf))];
  });
  const b = Buffer.from(data);
  return {
    src,
    header: {
      riff: b.toString('latin1', 0, 4), size: b.readUInt32LE(4), wave: b.toString('latin1', 8, 12),
      fmt: b.toString('latin1', 12, 16), fmtSize: b.readUInt32LE(16), pcm: b.readUInt16LE(20),
      channels: b.readUInt16LE(22), rate: b.readUInt32LE(24), byteRate: b.readUInt32LE(28),
      align: b.readUInt16LE(32), bits: b.readUInt16LE(34), data: b.toString('latin1', 36, 40), dataSize: b.readUInt32LE(40),
    },
    length: b.length,
    samples: Array.from({ length: (b.length - 44) / 2 }, (_, i) => b.readInt16LE(44 + 2 * i)),
  };
}

describe('joining the segments', () => {
  test('mono, clipped, 16-bit at 16000 Hz, segments end to end in list order behind a 44-byte header', async () => {
    const v = withReports([
      report('r1', 'IRM du genou droit', '2026-03-10T07:12:00Z', [segment(1), segment(2)]),
      report('r2', null, '2026-03-10T07:30:00Z', [segment(3)]),
    ]);
    const files = {
      [segment(1).url]: bytes(wav({ float: true, samples: [0.5, 1.5, -2, -1, 0.25] })),
      // Stereo: each frame is the mean of its two channels.
      [segment(2).url]: bytes(wav({ channels: 2, samples: [1000, 3000, -32768, 32767] })),
      [segment(3).url]: bytes(wav({ float: true, samples: [-0.5] })),
    };
    const p = await openWidget(h, v, { answers: { page_audio_segment: segmentsFrom(files) } });
    await ready(p);
    assert.deepEqual(await p.called('page_audio_segment'), [1, 2, 3].map((n) => ({ url: segment(n).url })));
    const got = await joined(p);
    const n = 5 + 2 + 1;
    assert.match(got.src, /^blob:/);
    assert.deepEqual(got.header, {
      riff: 'RIFF', size: 36 + 2 * n, wave: 'WAVE', fmt: 'fmt ', fmtSize: 16, pcm: 1, channels: 1, rate: 16000,
      byteRate: 32000, align: 2, bits: 16, data: 'data', dataSize: 2 * n,
    });
    assert.equal(got.length, 44 + 2 * n);
    const mean = (a, b) => Math.trunc(((a + b) / 2 / 32768) * 32767) || 0;
    assert.deepEqual(got.samples, [16383, 32767, -32767, -32767, 8191, mean(1000, 3000), mean(-32768, 32767), -16383]);
    assert.deepEqual(await panel(p), {
      report: `2 rapports · depuis le ${when('2026-03-10T07:12:00Z')}`,
      segments: '3 segments à la suite',
      time: '0:00 / 0:00',
      enabled: 4,
      controls: 4,
      message: null,
    });
    await p.close();
  });

  test('a segment recorded at 48000 Hz is resampled to 16000 Hz', async () => {
    const v = withReports([report('r1', 'Scanner', '2026-03-10T07:12:00Z', [segment(1)])]);
    const p = await openWidget(h, v, { answers: { page_audio_segment: bytes(silence(0.25, 48000)) } });
    await ready(p);
    const got = await joined(p);
    assert.equal(got.samples.length, 4000);
    assert.equal((await panel(p)).segments, `Dictée · ${when(segment(1).createdAt)}`);
    await p.close();
  });

  test('unreadable segments are skipped and counted; none readable leaves the player off', async () => {
    const good = bytes(wav({ samples: [100, 200] }));
    const cases = [
      {
        files: { [segment(1).url]: good, [segment(2).url]: fail('HTTP 404'), [segment(3).url]: good },
        segments: '3 segments à la suite · 1 illisible', samples: 4, enabled: 4,
      },
      {
        files: { [segment(1).url]: bytes(Buffer.from('pas du son')), [segment(2).url]: fail('HTTP 404'), [segment(3).url]: good },
        segments: '3 segments à la suite · 2 illisibles', samples: 2, enabled: 4,
      },
      {
        files: { [segment(1).url]: fail('réseau : hors ligne'), [segment(2).url]: bytes(Buffer.from('RIFF')), [segment(3).url]: fail('x') },
        segments: 'Lecture impossible : fermez puis cliquez de nouveau sur « Audio »', samples: null, enabled: 0,
      },
    ];
    for (const c of cases) {
      const v = withReports([report('r1', 'IRM', '2026-03-10T07:12:00Z', [segment(1), segment(2), segment(3)])]);
      const p = await openWidget(h, v, { answers: { page_audio_segment: segmentsFrom(c.files) } });
      await ready(p);
      const got = await panel(p);
      assert.equal(got.segments, c.segments);
      assert.equal(got.enabled, c.enabled);
      if (c.samples === null) assert.equal(await p.page.$eval('#player', (a) => a.getAttribute('src')), null);
      else assert.equal((await joined(p)).samples.length, c.samples);
      await p.close();
    }
  });

  test('closing the panel while segments load stops the joining after the current one', async () => {
    const waiting = [];
    const v = withReports([report('r1', 'IRM', '2026-03-10T07:12:00Z', [segment(1), segment(2)])]);
    const p = await openWidget(h, v, {
      answers: {
        page_audio_segment: () => new Promise((ok) => waiting.push(ok)),
      },
    });
    await p.waitForInvoke('page_audio_segment');
    await show(p, view('idle'));
    // The first segment then fails to decode: its warning marks the end of that step.
    const warned = p.page.waitForEvent('console', (m) => m.type() === 'warning' && m.text().startsWith('segment'));
    waiting[0](bytes(Buffer.from('pas du son')));
    await warned;
    await p.settle();
    assert.equal((await p.called('page_audio_segment')).length, 1);
    assert.equal(await p.page.locator('#player').count(), 0);
    assert.equal(await p.page.isVisible('#apanel'), false);
    await p.close();
  });

  test('a join left over from an earlier showing of the same recordings leaves the new player alone', async () => {
    const waiting = [];
    const v = withReports([report('r1', 'IRM', '2026-03-10T07:12:00Z', [segment(1)])]);
    const p = await openWidget(h, v, {
      answers: { page_audio_segment: () => new Promise((ok) => waiting.push(ok)) },
    });
    await p.waitForInvoke('page_audio_segment');
    await show(p, view('idle'));
    await show(p, v);
    await p.waitForInvoke('page_audio_segment', 2);
    waiting[1](bytes(silence(1)));
    await ready(p);
    const shown = await joined(p);
    // The earlier join now finishes too, with another recording.
    waiting[0](bytes(silence(2)));
    await p.settle();
    await p.page.waitForTimeout(300);
    const after = await joined(p);
    assert.equal(after.src, shown.src);
    assert.equal(after.samples.length, 16000);
    assert.equal((await panel(p)).segments, `Dictée · ${when('2026-03-10T07:11:00Z')}`);
    await p.close();
  });
});

describe('the player', () => {
  let p;
  const v = withReports([report('r1', 'IRM du genou droit', '2026-03-10T07:12:00Z', [segment(1), segment(2)])]);
  before(async () => {
    p = await openWidget(h, v, { answers: { page_audio_segment: bytes(silence(6)) } });
    await ready(p);
    await p.page.waitForFunction(() => document.getElementById('atime').textContent === '0:00 / 0:12');
  });
  after(() => p?.close());

  const position = () => p.page.$eval('#player', (a) => a.currentTime);

  test('shows the report line, the count and the length', async () => {
    assert.deepEqual(await panel(p), {
      report: `IRM du genou droit · ${when('2026-03-10T07:12:00Z')}`,
      segments: '2 segments à la suite',
      time: '0:00 / 0:12',
      enabled: 4,
      controls: 4,
      message: null,
    });
    await p.screenshot('panel-page-audio');
  });

  test('back and forward move 5 s within the recording', async () => {
    await p.page.$eval('#player', (a) => { a.currentTime = 3; });
    await p.page.click('#acontrols button >> nth=0');
    assert.equal(await position(), 0);
    assert.equal(await p.page.textContent('#atime'), '0:00 / 0:12');
    await p.page.click('#acontrols button >> nth=2');
    assert.equal(await position(), 5);
    await p.page.$eval('#player', (a) => { a.currentTime = 9; });
    await p.page.click('#acontrols button >> nth=2');
    assert.equal(await position(), 12);
    assert.equal(await p.page.textContent('#atime'), '0:12 / 0:12');
  });

  test('the seek bar moves the position; its thumb is not pulled back while it has the focus', async () => {
    await p.page.$eval('#aseek', (s) => {
      s.value = '7.5';
      s.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await position(), 7.5);
    assert.equal(await p.page.textContent('#atime'), '0:07 / 0:12');
    await p.page.focus('#aseek');
    await p.page.$eval('#player', (a) => { a.currentTime = 2; a.dispatchEvent(new Event('timeupdate')); });
    assert.equal(await p.page.$eval('#aseek', (s) => s.value), '7.5');
    assert.equal(await p.page.textContent('#atime'), '0:02 / 0:12');
    await p.page.$eval('#aseek', (s) => s.blur());
    await p.page.$eval('#player', (a) => a.dispatchEvent(new Event('timeupdate')));
    assert.equal(await p.page.$eval('#aseek', (s) => s.value), '2');
  });

  test('plays from the in-memory recording; a repeated view leaves it playing', async () => {
    await p.page.$eval('#player', (a) => { a.currentTime = 0; });
    assert.match(await p.page.$eval('#player', (a) => a.src), /^blob:/);
    const glyph = () => p.page.$$eval('#aplay svg > *', (els) => els.map((e) => e.tagName).join(','));
    assert.equal(await glyph(), 'path');
    // The glyph follows the player's play and pause events, which come after its paused flag changes.
    const glyphIs = (tags) =>
      p.page.waitForFunction((t) => [...document.querySelectorAll('#aplay svg > *')].map((e) => e.tagName).join(',') === t, tags);
    await p.page.click('#aplay');
    await p.page.waitForFunction(() => !document.getElementById('player').paused);
    await glyphIs('rect,rect');
    await show(p, withReports(v.pageAudio.reports), { resize: false });
    assert.equal(await p.page.$eval('#player', (a) => a.paused), false);
    await p.page.click('#aplay');
    await p.page.waitForFunction(() => document.getElementById('player').paused);
    await glyphIs('path');
  });

  test('a playback error shows the impossible message', async () => {
    await p.page.$eval('#player', (a) => a.dispatchEvent(new Event('error')));
    assert.equal((await panel(p)).segments, 'Lecture impossible : fermez puis cliquez de nouveau sur « Audio »');
  });
});

test('loading and message states, the close button', async () => {
  const p = await openWidget(h, view('page-audio', { pageAudio: { state: 'loading', message: null, reports: [] }, panelHeight: 94.0 }));
  assert.equal((await panel(p)).message, 'Recherche des audios de cette page…');
  assert.equal(await p.page.locator('#abody .spinner').count(), 1);
  await show(p, view('page-audio-message'));
  assert.equal((await panel(p)).message, 'Aucun audio disponible pour cette page');
  assert.equal(await p.page.$eval('#apanel', (e) => e.getBoundingClientRect().height), 94);
  await p.screenshot('panel-page-audio-message');
  await p.clear();
  await p.page.click('#aclose');
  assert.deepEqual(await commands(p), [['close_page_audio', {}]]);
  await p.close();
});

test('only one of page audio and reports shows, and the recording stops when its panel goes', async () => {
  const v = withReports([report('r1', 'IRM', '2026-03-10T07:12:00Z', [segment(1)])]);
  const p = await openWidget(h, v, { answers: { page_audio_segment: bytes(silence(4)) } });
  await ready(p);
  await p.page.click('#aplay');
  await p.page.waitForFunction(() => !document.getElementById('player').paused);
  const player = await p.page.$('#player');

  const both = { ...v, history: view('history').history, panelHeight: 440.0 };
  await show(p, both);
  const visible = await p.page.evaluate(() =>
    ['panel', 'hpanel', 'apanel', 'mpanel'].filter((id) => !document.getElementById(id).hidden));
  assert.deepEqual(visible, ['hpanel']);
  assert.equal(await player.evaluate((a) => a.paused), true);
  assert.equal(await p.page.locator('#player').count(), 0);

  // The reports panel closes: page audio comes back, loaded afresh.
  await show(p, v);
  await ready(p);
  assert.equal(await p.page.isVisible('#apanel'), true);
  assert.equal((await p.called('page_audio_segment')).length, 2);
  await p.close();
});
