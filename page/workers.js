// Helper threads made from the page's own worker scripts: the document
// carries each one's source as a script element that is not run.

export function workerOf(scriptId) {
  const source = document.getElementById(scriptId).textContent;
  return new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
}
