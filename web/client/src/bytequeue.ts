// The bytes received and not yet used, as a list of chunks: the server's
// stream arrives in messages of any size, and a packet may span many.
export class ByteQueue {
  private chunks: Uint8Array[] = [];
  private head = 0; // offset into chunks[0]
  length = 0;

  push(chunk: Uint8Array): void {
    if (chunk.length === 0) return;
    this.chunks.push(chunk);
    this.length += chunk.length;
  }

  // The byte at offset i (i < length).
  peek(i: number): number {
    i += this.head;
    for (const c of this.chunks) {
      if (i < c.length) return c[i];
      i -= c.length;
    }
    throw new RangeError('peek past the end');
  }

  u16(i: number): number {
    return this.peek(i) | (this.peek(i + 1) << 8);
  }

  u32(i: number): number {
    return (this.u16(i) + this.u16(i + 2) * 65536) >>> 0;
  }

  // Takes n bytes (n <= length): a view when they lie in one chunk, else a copy.
  take(n: number): Uint8Array {
    const first = this.chunks[0];
    if (n === 0) return new Uint8Array(0);
    if (first.length - this.head >= n) {
      const out = first.subarray(this.head, this.head + n);
      this.skip(n);
      return out;
    }
    const out = new Uint8Array(n);
    let filled = 0;
    while (filled < n) {
      const c = this.chunks[0];
      const piece = Math.min(n - filled, c.length - this.head);
      out.set(c.subarray(this.head, this.head + piece), filled);
      filled += piece;
      this.skip(piece);
    }
    return out;
  }

  // Drops up to n bytes; returns how many were dropped.
  skip(n: number): number {
    let dropped = 0;
    while (dropped < n && this.chunks.length > 0) {
      const c = this.chunks[0];
      const piece = Math.min(n - dropped, c.length - this.head);
      this.head += piece;
      dropped += piece;
      if (this.head === c.length) {
        this.chunks.shift();
        this.head = 0;
      }
    }
    this.length -= dropped;
    return dropped;
  }
}
