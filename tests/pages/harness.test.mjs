// The stand-in agent and the page set-up that every page test relies on.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bytes, fail, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

// A path with no file behind it still gets the stand-in, so these tests need no page of their own.
const blank = 'no-such-page.html';

test('invoke answers from the table: value, failure, bytes, function, unknown command', async () => {
  const p = await h.open(blank, {
    answers: {
      get_view: { phase: 'idle' },
      delete_report: fail('refusé'),
      fetch_segment: bytes([1, 2, 255]),
      echo: async (args) => ({ got: args.n * 2 }),
      boom: () => {
        throw new Error('cassé');
      },
    },
  });
  const results = await p.page.evaluate(async () => {
    const settle = (promise) =>
      promise.then(
        (v) => ({ ok: v instanceof ArrayBuffer ? Array.from(new Uint8Array(v)) : v }),
        (e) => ({ err: e }),
      );
    return {
      view: await settle(window.agent.invoke('get_view', {})),
      del: await settle(window.agent.invoke('delete_report', { id: 'a' })),
      seg: await settle(window.agent.invoke('fetch_segment', { index: 0 })),
      echo: await settle(window.agent.invoke('echo', { n: 21 })),
      boom: await settle(window.agent.invoke('boom')),
      unknown: await settle(window.agent.invoke('nope', {})),
    };
  });
  assert.deepEqual(results, {
    view: { ok: { phase: 'idle' } },
    del: { err: 'refusé' },
    seg: { ok: [1, 2, 255] },
    echo: { ok: { got: 42 } },
    boom: { err: 'cassé' },
    unknown: { err: 'unknown command: nope' },
  });
  assert.deepEqual(p.invoked('delete_report'), [{ id: 'a' }]);
  assert.deepEqual(p.invoked('boom'), [null]);
  await p.close();
});

test('listen, emit and startDragging are recorded in order', async () => {
  const p = await h.open(blank);
  await p.page.evaluate(() => {
    window.seen = [];
    window.agent.listen('view', (v) => window.seen.push(v));
    window.agent.startDragging();
  });
  assert.equal(await p.emit('view', { n: 1 }), 1);
  assert.equal(await p.emit('other', {}), 0);
  assert.deepEqual(await p.page.evaluate(() => window.seen), [{ n: 1 }]);
  assert.deepEqual(p.calls, [{ kind: 'listen', name: 'view' }, { kind: 'startDragging' }]);
  assert.equal(p.drags(), 1);
  await p.close();
});

test('the page runs in Zurich on the fake clock and cannot reach outside', async () => {
  const p = await h.open(blank, { time: '2026-07-01T12:00:00Z' });
  const t0 = await p.page.evaluate(() => {
    window.fired = 0;
    setTimeout(() => window.fired++, 2000);
    return { hour: new Date().getHours(), offset: new Date().getTimezoneOffset() };
  });
  assert.deepEqual(t0, { hour: 14, offset: -120 });
  await p.clock.runFor(1999);
  assert.equal(await p.page.evaluate(() => window.fired), 0);
  await p.clock.runFor(1);
  assert.equal(await p.page.evaluate(() => window.fired), 1);

  const fetched = await p.page.evaluate(() =>
    fetch('http://192.0.2.1/x').then(
      () => 'reached',
      () => 'refused',
    ),
  );
  assert.equal(fetched, 'refused');
  assert.deepEqual(p.outside, ['http://192.0.2.1/x']);
  await p.close();
});
