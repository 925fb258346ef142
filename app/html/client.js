/*
 * The client frame's part of the page (cli_* ids): the dialogs that are more
 * than a text and an input, the discovery list and the ping transcript.
 * Registered with ZR.registerRole; a dialog not drawn here (showInputDlg
 * answering false) gets main.js's generic form.
 *
 * Dialog forms (what the program sends, what the page answers):
 *   cli_dlg_pairing         the pairing code; the countdown text goes to
 *                           cli_txt_pairing_timer, shown inside; Cancel
 *                           answers "cancelled"
 *   cli_dlg_pass            opened empty; OK answers the password as modified
 *                           base64 of its UTF-8 bytes, Cancel "cancelled"
 *   cli_dlg_ping            a host name or address; the transcript is
 *                           cli_txt_icmp_output, shown inside
 *   cli_dlg_paired_servers  entries joined by "&", each "id|name" (name in
 *                           modified base64), the selected one led by "0";
 *                           answers "select<id>" or "delete<id>"
 *   cli_dlg_discover        opened empty; Search answers "" (a new search),
 *                           a listed device answers its address;
 *                           onDiscoverResult gives "done" or the devices
 *                           ("address|type|name" joined by "&")
 * ES5 only.
 */
(function (ZR, $) {
  'use strict';

  function body(id) { return $('#' + id + ' .modal-body'); }

  // A dialog of our own: title kept, body and footer replaced.
  function ownDialog(id, bodyHtml, footerHtml) {
    var $d = $('#' + id);
    $d.find('.modal-body').html(bodyHtml + '<p class="zr-dlg-error text-danger"></p>');
    $d.find('.modal-footer').html(footerHtml);
    return $d;
  }

  function button(id, cls, label) {
    return '<button type="button" class="btn ' + cls + '" id="' + id + '">' + label + '</button>';
  }

  function showPairing(code) {
    var $d = ownDialog('cli_dlg_pairing',
      '<p>Enter this pairing code on the server device:</p>' +
      '<p class="zr-pair-code" id="cli_dlg_pairing_code"></p><p class="zr-pair-timer"></p>',
      button('cli_dlg_pairing_cancel', 'btn-default', 'Cancel'));
    $('#cli_dlg_pairing_code').text(code);
    $d.find('.zr-pair-timer').append($('#cli_txt_pairing_timer').text('').removeClass('zr-hidden'));
    $('#cli_dlg_pairing_cancel').on('click', function () {
      ZR.dialogInput('cli_dlg_pairing', 'cancelled');
      ZR.closeDialog('cli_dlg_pairing');
    });
    ZR.openDialog('cli_dlg_pairing');
  }

  function showPassword() {
    ownDialog('cli_dlg_pass',
      '<p>The server asks for its connection password.</p>' +
      '<input class="form-control zr-dlg-input" type="password" autocomplete="off" maxlength="64">',
      button('cli_dlg_pass_cancel', 'btn-default', 'Cancel') + button('cli_dlg_pass_ok', 'btn-primary', 'OK'));
    $('#cli_dlg_pass_ok').on('click', function () {
      ZR.dialogInput('cli_dlg_pass', ZR.encode($('#cli_dlg_pass .zr-dlg-input').val()));
    });
    $('#cli_dlg_pass_cancel').on('click', function () {
      ZR.dialogInput('cli_dlg_pass', 'cancelled');
      ZR.closeDialog('cli_dlg_pass');
    });
    ZR.openDialog('cli_dlg_pass');
  }

  function showPing(host) {
    var $d = ownDialog('cli_dlg_ping',
      '<input class="form-control zr-dlg-input" type="text" autocomplete="off" maxlength="255"' +
      ' placeholder="Host name or IP address"><div class="zr-ping-output"></div>',
      button('cli_dlg_ping_cancel', 'btn-default', 'Close') + button('cli_dlg_ping_ok', 'btn-primary', 'Ping'));
    $d.find('.zr-dlg-input').val(host || '');
    $d.find('.zr-ping-output').append($('#cli_txt_icmp_output').removeClass('zr-hidden'));
    $('#cli_dlg_ping_ok').on('click', function () {
      var h = $('#cli_dlg_ping .zr-dlg-input').val();
      if (!h) return;
      $('#cli_txt_icmp_output').text('');
      if (!ZR.dialogInput('cli_dlg_ping', h)) ZR.dialogError('cli_dlg_ping', 'The character & cannot be used here.');
    });
    $('#cli_dlg_ping_cancel').on('click', function () { ZR.closeDialog('cli_dlg_ping'); });
    ZR.openDialog('cli_dlg_ping');
  }

  function showPairedServers(text) {
    var rows = '';
    var entries = text ? String(text).split('&') : [];
    var i;
    for (i = 0; i < entries.length; i++) {
      var e = entries[i];
      var bar = e.indexOf('|');
      if (bar < 0) continue;
      var id = e.substring(0, bar);
      var selected = id.length > 1 && id.charAt(0) === '0';
      if (selected) id = id.substring(1);
      if (!/^-?[0-9]+$/.test(id)) continue;
      rows += '<tr data-id="' + id + '"' + (selected ? ' class="info"' : '') + '><td class="zr-name"></td><td>' +
        '<button type="button" class="btn btn-xs btn-default zr-select" id="cli_dlg_paired_select_' + id +
        '">Select</button> <button type="button" class="btn btn-xs btn-danger zr-delete" id="cli_dlg_paired_delete_' +
        id + '">Remove</button></td></tr>';
    }
    var $d = ownDialog('cli_dlg_paired_servers',
      rows ? '<table class="table table-condensed"><tbody>' + rows + '</tbody></table>'
        : '<p>No paired server yet. Turn the client on to pair one.</p>',
      button('cli_dlg_paired_servers_cancel', 'btn-default', 'Close'));
    for (i = 0; i < entries.length; i++) {
      var parts = entries[i].split('|');
      var pid = parts[0].length > 1 && parts[0].charAt(0) === '0' ? parts[0].substring(1) : parts[0];
      $d.find('tr[data-id="' + pid + '"] .zr-name').text(ZR.decode(parts[1] || ''));
    }
    $d.find('.zr-select').on('click', function () {
      ZR.dialogInput('cli_dlg_paired_servers', 'select' + $(this).closest('tr').attr('data-id'));
      ZR.closeDialog('cli_dlg_paired_servers');
    });
    $d.find('.zr-delete').on('click', function () {
      ZR.dialogInput('cli_dlg_paired_servers', 'delete' + $(this).closest('tr').attr('data-id'));
      ZR.closeDialog('cli_dlg_paired_servers');
    });
    $('#cli_dlg_paired_servers_cancel').on('click', function () { ZR.closeDialog('cli_dlg_paired_servers'); });
    ZR.openDialog('cli_dlg_paired_servers');
  }

  function showDiscover() {
    ownDialog('cli_dlg_discover', '<div class="zr-discover-list"></div><p class="zr-discover-state"></p>',
      button('cli_dlg_discover_cancel', 'btn-default', 'Close') +
      button('cli_dlg_discover_ok', 'btn-primary', 'Search'));
    $('#cli_dlg_discover_ok').on('click', function () {
      $('#cli_dlg_discover .zr-discover-list').empty();
      $('#cli_dlg_discover .zr-discover-state').text('Searching...');
      ZR.dialogInput('cli_dlg_discover', '');
    });
    $('#cli_dlg_discover_cancel').on('click', function () { ZR.closeDialog('cli_dlg_discover'); });
    ZR.openDialog('cli_dlg_discover');
  }

  function onDiscoverResult(list) {
    var $list = $('#cli_dlg_discover .zr-discover-list');
    if (list === 'done') {
      $('#cli_dlg_discover .zr-discover-state').text($list.children().length ? '' : 'Nothing found.');
      return;
    }
    $list.empty();
    var entries = list ? String(list).split('&') : [];
    for (var i = 0; i < entries.length; i++) {
      var p = entries[i].split('|');
      if (!/^[0-9.]+$/.test(p[0] || '')) continue;
      var $a = $('<a href="#" class="list-group-item"></a>');
      $a.attr('data-host', p[0]).text(ZR.decode(p[2] || '') + ' (' + p[0] + ')');
      $a.on('click', function (e) {
        e.preventDefault();
        ZR.dialogInput('cli_dlg_discover', $(this).attr('data-host'));
      });
      $list.append($a);
    }
  }

  ZR.registerRole('cli', {
    showInputDlg: function (id, text) {
      if (id === 'cli_dlg_pairing') { showPairing(text); return true; }
      if (id === 'cli_dlg_pass') { showPassword(); return true; }
      if (id === 'cli_dlg_ping') { showPing(text); return true; }
      if (id === 'cli_dlg_paired_servers') { showPairedServers(text); return true; }
      if (id === 'cli_dlg_discover') { showDiscover(); return true; }
      return false;
    },
    onDiscoverResult: onDiscoverResult,
    showConnectPanel: function (details) {
      return false;
    },
    onFrameShown: function () {
    }
  });
}(ZR, jQuery));
