/**
 * Runs tasks one after another. Saves of one file go through one queue so a reply that comes back
 * late can never leave an older value stored after a newer one.
 */
export function createSerialQueue() {
  let tail: Promise<unknown> = Promise.resolve();
  return function run<T>(task: () => Promise<T>): Promise<T> {
    const result = tail.then(task, task);
    tail = result.catch(() => undefined);
    return result;
  };
}
