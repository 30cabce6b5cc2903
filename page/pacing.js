// Work spread over time, in short turns between frames.

// Work spread over time (saves, the room's world for late joiners) gets,
// all such work together, a turn of PACED_MS of script time at each frame,
// or TURN_MS after the last turn when no frame came sooner: it keeps its
// pace when frames are slow, and a 60 Hz page gives it one turn a frame.
const PACED_MS = 3;
const TURN_MS = 16;
const pacedTasks = new Set();   // running tasks, the one to go next first
let turnAsked = false;
let pageLeaving = false;        // pagehide came or the program is closing: no turn can be waited for

export const setPageLeaving = leaving => { pageLeaving = leaving; };
addEventListener('pagehide', () => setPageLeaving(true));
addEventListener('pageshow', () => setPageLeaving(false));

// A hidden page gets no frames and slowed-down timers; a closing page none.
export const noTurns = () => pageLeaving || document.visibilityState === 'hidden';

// Runs a job, a generator that yields between small pieces of work: its
// first pieces at once, the rest in turns. Answers the task: done, a
// promise of the job's result; finish(), the rest at once.
export function runPaced(job) {
  const task = { job, finish: () => runTask(task, Infinity) };
  task.done = new Promise((resolve, reject) => Object.assign(task, { resolve, reject }));
  pacedTasks.add(task);
  runTask(task, performance.now() + PACED_MS);
  askTurn();
  return task;
}

function runTask(task, until) {
  if (!pacedTasks.has(task)) return;
  try {
    for (;;) {
      const step = task.job.next();
      if (step.done) {
        pacedTasks.delete(task);
        return task.resolve(step.value);
      }
      if (performance.now() >= until) return;
    }
  } catch (e) {
    pacedTasks.delete(task);
    task.reject(e);
  }
}

// In a turn the tasks take turns; one that used up the time goes last next.
function takeTurn() {
  turnAsked = false;
  const until = performance.now() + PACED_MS;
  for (const task of [...pacedTasks]) {
    if (performance.now() >= until) break;
    runTask(task, until);
    if (pacedTasks.delete(task)) pacedTasks.add(task);
  }
  askTurn();
}

function askTurn() {
  if (turnAsked || pacedTasks.size === 0) return;
  turnAsked = true;
  // This request's frame or timer, whichever comes first.
  const once = () => {
    clearTimeout(timer);
    cancelAnimationFrame(frame);
    takeTurn();
  };
  const timer = setTimeout(once, TURN_MS), frame = requestAnimationFrame(once);
}
