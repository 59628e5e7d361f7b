// A model download as the settings sheets run it (a voice, a translation language): the progress
// of its model files is followed while it runs, the sheet is told when it is over, and a failure
// is then shown in a dialog — one from the network in the sheet's own fixed text, any other in its
// own words.
import { alertDialog, onModelProgress } from './bridge.js';
import { messageOf } from './errors.js';

// The texts of failures that come from the network, which the user can do something about.
export const isNetworkFailure = (message) => /network|http/i.test(message);

// `run(follow)` downloads; `follow(onProgress)` starts following the back end's progress events
// and resolves once it listens (or could not: the download goes on without progress).
// `onProgress` receives the {file, loaded, total} of each event for an ".onnx" file whose total is
// known: the small tokenizer and configuration files move nothing. `end()` runs once whatever the
// download ended with, before a failure is told: the dialog waits for the user, and the sheet has
// its button back by then.
export async function downloadWithProgress({ run, end, networkFailureText }) {
  const stops = [];
  const follow = async (onProgress) => {
    const stop = await onModelProgress((event = {}) => {
      if (!String(event.file ?? '').endsWith('.onnx') || !Number(event.total)) return;
      onProgress(event);
    }).catch(() => null);
    if (stop) stops.push(stop);
  };
  let failure = null;
  try {
    await run(follow);
  } catch (error) {
    failure = messageOf(error);
  } finally {
    for (const stop of stops) stop();
    end();
  }
  if (failure !== null) await alertDialog(isNetworkFailure(failure) ? networkFailureText : failure);
}
