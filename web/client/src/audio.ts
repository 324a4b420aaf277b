// Sound: unsigned 8-bit mono chunks at 44100 Hz, each scheduled right behind
// what is still queued, as the native client appends to its audio queue.
// Browsers keep audio off until the player has interacted with the page;
// until then chunks are dropped, as the native client drops them when it has
// no audio device.
export const AUDIO_FREQUENCY = 44100;

export class AudioOut {
  private ctx: AudioContext | null = null;
  private next = 0; // when the queue runs dry, in the context's time

  // Called from a user gesture (and at start, where the browser allows it).
  resume(): void {
    try {
      if (!this.ctx) this.ctx = new AudioContext({ sampleRate: AUDIO_FREQUENCY, latencyHint: 'interactive' });
      if (this.ctx.state === 'suspended') void this.ctx.resume();
    } catch (e) {
      this.ctx = null;
    }
  }

  // Resolves once sound runs, or after timeoutMs when the browser keeps it off.
  async started(timeoutMs: number): Promise<boolean> {
    this.resume();
    const ctx = this.ctx;
    if (!ctx) return false;
    const deadline = performance.now() + timeoutMs;
    while (ctx.state !== 'running' && performance.now() < deadline) {
      await new Promise((r) => setTimeout(r, 10));
    }
    return ctx.state === 'running';
  }

  get running(): boolean {
    return this.ctx !== null && this.ctx.state === 'running';
  }

  // True when the chunk was queued.
  queue(samples: Uint8Array): boolean {
    const ctx = this.ctx;
    if (!ctx || ctx.state !== 'running' || samples.length === 0) return false;
    const buffer = ctx.createBuffer(1, samples.length, AUDIO_FREQUENCY);
    const data = buffer.getChannelData(0);
    for (let i = 0; i < samples.length; i++) data[i] = (samples[i] - 128) / 128;
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(ctx.destination);
    const start = Math.max(this.next, ctx.currentTime);
    source.start(start);
    this.next = start + samples.length / AUDIO_FREQUENCY;
    return true;
  }

  close(): void {
    if (this.ctx) void this.ctx.close();
    this.ctx = null;
  }
}
