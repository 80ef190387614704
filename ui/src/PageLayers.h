#pragma once
// Where the page shows each screen message (resources/main.html, the sections' "data-layer"): the
// workflow's screens, over them an alert, over that a dialog. A message of a lower layer takes away
// what is shown above it: a new screen takes away an alert and a dialog, an alert a dialog. The
// mediator follows the page's layers with this table, so that it knows when the quit question it
// asked is gone.
#include <string>

namespace kivo::ui {

enum class PageLayer {
  None,    // a message without a screen of its own (progress, a chosen folder, ...)
  Screen,  // one of the workflow's screens
  Alert,   // an alert over the screen (errors, no network, proxy login)
  Dialog,  // a dialog over both (the quit question, a warning)
};

PageLayer PageLayerOf(const std::string& message);

// The screens after which the run has nothing left to do: their Close (or the window's close) ends
// the run.
bool IsFinishScreen(const std::string& screen);

// Error alerts and screens the run cannot go on from without an answer of the person: a run that
// ends on one of them failed.
bool IsFailureShown(const std::string& message);

}  // namespace kivo::ui
