/*
 * The server frame's part of the page (svr_* ids): its dialogs and
 * connection panel. Registered with ZR.registerRole;
 * every handler may be left out, and a dialog it does not draw itself
 * (showInputDlg answering false) gets main.js's generic form.
 * ES5 only.
 */
(function (ZR) {
  'use strict';
  ZR.registerRole('svr', {
    showInputDlg: function (id, text) {
      return false;
    },
    showConnectPanel: function (details) {
      return false;
    },
    onFrameShown: function () {
    }
  });
}(ZR));
