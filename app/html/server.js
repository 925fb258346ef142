/*
 * The server frame's part of the page (svr_* ids): its four dialogs and its
 * connection panel. Registered with ZR.registerRole.
 *
 * Dialog texts, as the program opens them (showInputDlg):
 *   svr_dlg_pairing         "<password field>|<permission>": the password
 *                           field is modified base64 ("(No Password)" or the
 *                           mask), the permission its short text. Answer:
 *                           the typed code, or "cancelled".
 *   svr_dlg_password        "" (opens empty). Answer: the modified base64 of
 *                           the typed password ("" removes it), or
 *                           "cancelled". The dialog stays open until the
 *                           program closes it ("hide").
 *   svr_dlg_permission      the stored permission text ("internet", "lan",
 *                           "lancast", "localhost", "all" or
 *                           "custom|<list>"). Answer: the chosen text.
 *   svr_dlg_paired_clients  the entries joined by "&", each "id|name" (name
 *                           in modified base64; a leading "0" on the id marks
 *                           the connected one). Answer: "delete<id>", or
 *                           "cancelled" when closed.
 * Every text shown is put in with .text(), never as HTML. ES5 only.
 */
(function (ZR, $) {
  'use strict';

  var permissions = [
    ['internet', 'Internet only'],
    ['lan', 'Local network only'],
    ['lancast', 'Local network with discovery'],
    ['localhost', 'This device only'],
    ['all', 'Unrestricted'],
    ['custom', 'Whitelisted IPs']
  ];

  // The dialog's frame: title, a body for the caller, an error line, buttons.
  function frame(id, title, okLabel) {
    var $d = $('#' + id);
    $d.attr({ tabindex: '-1', role: 'dialog' }).html(
      '<div class="modal-dialog" role="document"><div class="modal-content">' +
      '<div class="modal-header"><h4 class="modal-title"></h4></div>' +
      '<div class="modal-body"><div class="zr-svr-body"></div><p class="zr-dlg-error text-danger"></p></div>' +
      '<div class="modal-footer">' +
      '<button type="button" class="btn btn-default zr-svr-cancel" id="' + id + '_cancel">Cancel</button>' +
      (okLabel ? '<button type="button" class="btn btn-primary zr-svr-ok" id="' + id + '_ok"></button>' : '') +
      '</div></div></div>');
    $d.find('.modal-title').text(title);
    $d.find('.zr-svr-ok').text(okLabel || '');
    return $d;
  }

  function answer(id, value) {
    if (!ZR.dialogInput(id, value)) {
      ZR.dialogError(id, 'The character & cannot be used here.');
      return false;
    }
    ZR.dialogError(id, '');
    return true;
  }

  function row($body, label, value) {
    var $p = $('<p></p>');
    $p.append($('<strong></strong>').text(label + ': '));
    $p.append($('<span></span>').text(value));
    $body.append($p);
  }

  function showPairing(id, text) {
    var parts = String(text).split('|');
    var $d = frame(id, 'Pair a new client', 'Pair');
    var $body = $d.find('.zr-svr-body');
    $body.append($('<p></p>').text('Enter the 6-digit code shown by the Zorvane app on the client device.'));
    row($body, 'Password', ZR.decode(parts[0] || ''));
    row($body, 'Permission', parts.length > 1 ? parts.slice(1).join('|') : '');
    $body.append('<input class="form-control zr-dlg-input" id="svr_inp_pairing_code" autocomplete="off" ' +
                 'inputmode="numeric" maxlength="12">');
    $d.find('.zr-svr-ok').on('click', function () { answer(id, $('#svr_inp_pairing_code').val()); });
    $d.find('.zr-svr-cancel').on('click', function () {
      answer(id, 'cancelled');
      ZR.closeDialog(id);
    });
    ZR.openDialog(id);
  }

  function showPassword(id) {
    var $d = frame(id, 'Connection password', 'Set');
    var $body = $d.find('.zr-svr-body');
    $body.append($('<p></p>').text('4 to 32 characters; leave empty for no password.'));
    $body.append('<input class="form-control zr-dlg-input" id="svr_inp_password" type="password" autocomplete="new-password">');
    $d.find('.zr-svr-ok').on('click', function () { answer(id, ZR.encode($('#svr_inp_password').val())); });
    $d.find('.zr-svr-cancel').on('click', function () {
      answer(id, 'cancelled');
      ZR.closeDialog(id);
    });
    ZR.openDialog(id);
  }

  function showPermission(id, text) {
    var current = String(text || 'internet');
    var custom = current.indexOf('custom|') === 0 ? current.substring(7) : '';
    var key = custom || current === 'custom|' ? 'custom' : current;
    var $d = frame(id, 'Permission', 'OK');
    var $body = $d.find('.zr-svr-body');
    for (var i = 0; i < permissions.length; ++i) {
      var $label = $('<label class="radio"></label>');
      var $radio = $('<input type="radio" name="svr_permission">').attr({
        id: 'svr_opt_permission_' + permissions[i][0], value: permissions[i][0]
      });
      if (permissions[i][0] === key) $radio.prop('checked', true);
      $label.append($radio).append(document.createTextNode(' ' + permissions[i][1]));
      $body.append($label);
    }
    var $list = $('<input class="form-control zr-dlg-input" id="svr_inp_permission_custom" autocomplete="off" ' +
                  'placeholder="192.168.1.0/24;10.0.0.5:443">').val(custom);
    // Typing a list chooses the whitelist.
    $list.on('input', function () { $('#svr_opt_permission_custom').prop('checked', true); });
    $body.append($list);
    $d.find('.zr-svr-ok').on('click', function () {
      var v = $d.find('input[name=svr_permission]:checked').val() || 'internet';
      answer(id, v === 'custom' ? 'custom|' + $list.val() : v);
    });
    $d.find('.zr-svr-cancel').on('click', function () { ZR.closeDialog(id); });
    ZR.openDialog(id);
  }

  function showPairedClients(id, text) {
    var $d = frame(id, 'Paired clients', '');
    var $body = $d.find('.zr-svr-body');
    var items = text ? String(text).split('&') : [];
    if (!items.length) $body.append($('<p></p>').text('No paired client.'));
    for (var i = 0; i < items.length; ++i) {
      var bar = items[i].indexOf('|');
      if (bar < 0) continue;
      var pairId = parseInt(items[i].substring(0, bar), 10);
      var $p = $('<p></p>').text(ZR.decode(items[i].substring(bar + 1)) + ' ');
      $('<button type="button" class="btn btn-default btn-xs"></button>')
        .attr('id', 'svr_btn_remove_' + pairId).text('Remove')
        .on('click', (function (n) { return function () { answer(id, 'delete' + n); ZR.closeDialog(id); }; }(pairId)))
        .appendTo($p);
      $body.append($p);
    }
    $d.find('.zr-svr-cancel').text('Close').on('click', function () {
      answer(id, 'cancelled');
      ZR.closeDialog(id);
    });
    ZR.openDialog(id);
  }

  ZR.registerRole('svr', {
    showInputDlg: function (id, text) {
      if (id === 'svr_dlg_pairing') showPairing(id, text);
      else if (id === 'svr_dlg_password') showPassword(id);
      else if (id === 'svr_dlg_permission') showPermission(id, text);
      else if (id === 'svr_dlg_paired_clients') showPairedClients(id, text);
      else return false;
      return true;
    },
    // showConnectPanel(false, details): the running client's panel with its
    // details, or no panel at all once the client has gone.
    showConnectPanel: function (details) {
      $('#svr_connect_panel').toggleClass('zr-shown', !!details);
      $('#svr_connect_details').toggle(!!details);
      return true;
    },
    onFrameShown: function () {
    }
  });
}(ZR, jQuery));
