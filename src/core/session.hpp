// The pairing's life as the core sees it: the online flag, a token the
// portal no longer accepts, and the way back to the guided setup.
#pragma once

#include <string>

namespace tessaro {

class Core;
class KeyringCall;

// Reports every change of the online flag once. Coming back online wakes
// the updater and the upload worker; the due times of the queue are the
// worker's to change.
void set_online(Core& core, bool online);
// The portal no longer accepts `rejected_token`: back to the guided setup,
// unless the token held now is another one (a late answer to a request made
// under an older pairing changes nothing).
void token_rejected(Core& core, const std::string& rejected_token);
// Forgets the pairing and everything taken in under it.
void reset_to_setup(Core& core);
void clear_recently_refused(Core& core);

// The token read of a core built with TokenReading::Later, for a thread of
// its own, never the main thread: asks the keyring without a prompt, takes
// the answer into use, and where the keyring is locked (or did not answer),
// waits for its unlock prompt's answer (or for `call` to be cancelled) and
// takes the token then. A token that arrives is published (the heartbeat
// woken, the watch rebuilt, the state emitted). A token held meanwhile (a
// pairing) is never replaced, and a locked keyring resets nothing.
void read_token_at_start(Core& core, KeyringCall& call);

}  // namespace tessaro
