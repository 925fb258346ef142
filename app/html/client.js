/*
 * The client frame's part of the page (cli_* ids): its dialogs, the
 * discovery list and the connection panel. Registered with ZR.registerRole;
 * every handler may be left out, and a dialog it does not draw itself
 * (showInputDlg answering false) gets main.js's generic form.
 * ES5 only.
 */
(function (ZR) {
  'use strict';
  ZR.registerRole('cli', {
    showInputDlg: function (id, text) {
      return false;
    },
    onDiscoverResult: function (list) {
    },
    showConnectPanel: function (details) {
      return false;
    },
    onFrameShown: function () {
    }
  });
}(ZR));
