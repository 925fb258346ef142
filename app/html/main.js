/*
 * The page's main script: the calls the program makes into the page, the
 * messages the page sends, the three frames and the main dialogs.
 *
 * Contract. The page sends one text of key=value pairs joined by "&"
 * through window.external.postMessage (ZR.post); the program runs
 * statements that call the global functions below (setActiveButton,
 * enableButton, setText, appendText, showInputDlg, showFrame,
 * onDiscoverResult, showConnectPanel). Free texts arrive in modified base64
 * ("-" for "+", "_" for "=", "." for "/") of their UTF-8 bytes (ZR.decode).
 * Nothing typed may hold "&": it would start a key of its own, so the page
 * refuses such input (ZR.dialogInput).
 *
 * Roles. client.js and server.js register with ZR.registerRole('cli' or
 * 'svr', handlers): showInputDlg(id, text) answering true when it handled the
 * dialog itself, onDiscoverResult(list), showConnectPanel(details),
 * onFrameShown(). Dialogs a role does not draw itself get the generic form
 * (a text, an input, OK / Cancel) that answers onDlgInput with the input.
 *
 * ES5 only: the same page runs in the Windows WebBrowser control.
 */
var ZR = (function ($) {
  'use strict';

  var Z = {};
  var roles = {};

  Z.decode = function (text) {
    if (!text) return '';
    var b = String(text).replace(/-/g, '+').replace(/_/g, '=').replace(/\./g, '/');
    try {
      return decodeURIComponent(escape(window.atob(b)));
    } catch (e) {
      return '';
    }
  };

  Z.encode = function (text) {
    if (!text) return '';
    return window.btoa(unescape(encodeURIComponent(text))).replace(/\+/g, '-').replace(/=/g, '_').replace(/\//g, '.');
  };

  Z.post = function (text) {
    if (window.external && typeof window.external.postMessage !== 'undefined') {
      window.external.postMessage(text);
    }
  };

  Z.button = function (id) {
    Z.post('method=onButton&btnId=' + id);
  };

  // Sends a dialog's answer; false (and nothing sent) when it holds "&".
  Z.dialogInput = function (dlgId, input) {
    input = input === undefined || input === null ? '' : String(input);
    if (input.indexOf('&') >= 0) return false;
    Z.post('method=onDlgInput&dlgId=' + dlgId + '&input=' + input);
    return true;
  };

  Z.alert = function (msg) {
    if (String(msg).indexOf('&') >= 0) return;
    Z.post('method=onAlert&msg=' + msg);
  };

  Z.alertById = function (msgId) {
    Z.post('method=onAlertById&msgId=' + msgId);
  };

  Z.registerRole = function (prefix, handlers) {
    roles[prefix] = handlers || {};
  };

  function roleOf(id) {
    var p = String(id).substring(0, 3);
    return p === 'cli' || p === 'svr' ? roles[p] : null;
  }

  // Dialogs.
  Z.openDialog = function (id) {
    $('#' + id).modal({ backdrop: 'static', keyboard: true, show: true });
  };
  Z.closeDialog = function (id) {
    $('#' + id).modal('hide');
  };
  Z.dialogError = function (id, text) {
    $('#' + id + ' .zr-dlg-error').text(text || '');
  };

  var refusedAmp = 'The character & cannot be used here.';

  function answerFrom(id, input) {
    if (!Z.dialogInput(id, input)) {
      Z.dialogError(id, refusedAmp);
      return false;
    }
    return true;
  }

  // The generic form of a role dialog: text, optional input, OK / Cancel.
  function buildRoleDialog(el) {
    var $d = $(el);
    var id = el.id;
    var input = $d.attr('data-input');
    var html = '<div class="modal-dialog" role="document"><div class="modal-content">' +
      '<div class="modal-header"><h4 class="modal-title"></h4></div>' +
      '<div class="modal-body"><p class="zr-dlg-text"></p>' +
      (input ? '<input class="form-control zr-dlg-input" autocomplete="off" type="' +
        (input === 'password' ? 'password' : 'text') + '">' : '') +
      '<p class="zr-dlg-error text-danger"></p></div>' +
      '<div class="modal-footer">' +
      '<button type="button" class="btn btn-default zr-dlg-cancel" id="' + id + '_cancel">Cancel</button>' +
      '<button type="button" class="btn btn-primary zr-dlg-ok" id="' + id + '_ok">OK</button>' +
      '</div></div></div>';
    $d.attr({ tabindex: '-1', role: 'dialog' }).html(html);
    $d.find('.modal-title').text($d.attr('data-title') || '');
    $d.find('.zr-dlg-ok').on('click', function () {
      var value = $d.find('.zr-dlg-input').length ? $d.find('.zr-dlg-input').val() : '';
      if (answerFrom(id, value)) Z.dialogError(id, '');
    });
    $d.find('.zr-dlg-cancel').on('click', function () { Z.closeDialog(id); });
  }

  function openGenericDialog(id, text) {
    var $d = $('#' + id);
    $d.find('.zr-dlg-text').text(text || '');
    $d.find('.zr-dlg-input').val('');
    Z.dialogError(id, '');
    Z.openDialog(id);
  }

  // The main dialogs.
  var promptId = '';

  function showMainDialog(id, text) {
    var parts;
    if (id === 'main_dlg_about') {
      parts = String(text).split('|');
      $('#main_inp_debug_code').val(parts[0] || '');
      $('#main_txt_about_pairid').text(parts.length > 1 ? parts.slice(1).join('|') : '');
      $('#main_dlg_about .zr-about-version').text($('#main_txt_version').text());
      Z.dialogError(id, '');
      Z.openDialog(id);
      return true;
    }
    if (id === 'main_dlg_disclaimer') {
      Z.openDialog(id);
      return true;
    }
    if (id === 'main_dlg_prompt') {
      parts = String(text).split('|');
      promptId = parts[0] || '';
      $('#main_dlg_prompt .zr-dlg-title').text(Z.decode(parts[1] || ''));
      $('#main_dlg_prompt .zr-dlg-text').text(Z.decode(parts[2] || ''));
      Z.openDialog(id);
      return true;
    }
    if (id === 'main_dlg_notification_activate') {
      $('#' + id + ' .zr-dlg-input').val(text || '');
      Z.dialogError(id, '');
      Z.openDialog(id);
      return true;
    }
    return false;
  }

  function wireMainDialogs() {
    $('#main_dlg_about_ok').on('click', function () {
      if (answerFrom('main_dlg_about', $('#main_inp_debug_code').val())) Z.closeDialog('main_dlg_about');
    });
    $('#main_dlg_prompt_ok').on('click', function () {
      if (promptId) Z.dialogInput('main_dlg_prompt', promptId);
      promptId = '';
      Z.closeDialog('main_dlg_prompt');
    });
    $('#dlg_btn_agree').on('click', function () { Z.closeDialog('main_dlg_disclaimer'); });
    $('#main_lnk_activate').on('click', function () { showMainDialog('main_dlg_notification_activate', ''); });
    $('#main_dlg_notification_activate_ok').on('click', function () {
      var v = $('#main_dlg_notification_activate .zr-dlg-input').val();
      if (!v) return;
      if (answerFrom('main_dlg_notification_activate', v)) Z.closeDialog('main_dlg_notification_activate');
    });
    $('.zr-dlg-cancel').on('click', function () {
      Z.closeDialog($(this).closest('.modal').attr('id'));
    });
  }

  // Buttons: every .zr-btn sends its id; a button of a group is marked at once
  // (the program marks it back when it refuses).
  function wireButtons() {
    $(document).on('click', '.zr-btn', function (e) {
      e.preventDefault();
      var id = this.id;
      if (!id || $(this).hasClass('disabled') || $(this).attr('disabled')) return;
      if ($(this).attr('data-group')) markActive(id);
      Z.button(id);
    });
  }

  function markActive(id) {
    var $b = $('#' + id);
    var alias = $b.attr('data-alias');
    if (alias) $b = $('#' + alias);
    var group = $b.attr('data-group');
    if (!group) return;
    $('[data-group="' + group + '"]').removeClass('active btn-primary');
    $b.addClass('active btn-primary');
  }

  // The calls the program makes.
  Z.api = {
    setActiveButton: function (id) { markActive(id); },
    enableButton: function (id, enable) {
      var $b = $('#' + id);
      $b.toggleClass('disabled', !enable);
      if ($b.is('button')) $b.prop('disabled', !enable);
    },
    setText: function (id, text) {
      $('#' + id).text(Z.decode(text));
    },
    appendText: function (id, text) {
      var el = document.getElementById(id);
      if (!el) return;
      // The program's texts carry their own line ends.
      el.appendChild(document.createTextNode(Z.decode(text)));
      el.scrollTop = el.scrollHeight;
    },
    showInputDlg: function (id, text) {
      text = text === undefined || text === null ? '' : String(text);
      if (text === 'hide') {
        Z.closeDialog(id);
        return;
      }
      if (showMainDialog(id, text)) return;
      var role = roleOf(id);
      if (role && role.showInputDlg && role.showInputDlg(id, text)) return;
      if (document.getElementById(id)) openGenericDialog(id, text);
    },
    showFrame: function (n) {
      $('.modal').modal('hide');
      $('.zr-frame').each(function () {
        $(this).toggle(String($(this).attr('data-frame')) === String(n));
      });
      $('#main_btn_switch').toggle(n !== 0);
      var role = n === 1 ? roles.cli : n === 2 ? roles.svr : null;
      if (role && role.onFrameShown) role.onFrameShown();
      $('body').attr('data-frame', String(n));
    },
    onDiscoverResult: function (list) {
      if (roles.cli && roles.cli.onDiscoverResult) roles.cli.onDiscoverResult(list);
    },
    showConnectPanel: function (clientFrame, details) {
      var role = clientFrame ? roles.cli : roles.svr;
      if (role && role.showConnectPanel && role.showConnectPanel(details)) return;
      var p = clientFrame ? 'cli' : 'svr';
      $('#' + p + '_connect_panel').addClass('zr-shown');
      $('#' + p + '_connect_details').toggle(!!details);
    }
  };

  $(function () {
    $('.zr-role-dlg').each(function () { buildRoleDialog(this); });
    wireMainDialogs();
    wireButtons();
    $('.zr-frame').hide();
    Z.post('method=onDocumentReady');
  });

  return Z;
}(jQuery));

/* The global functions the program's statements call. */
function setActiveButton(id) { ZR.api.setActiveButton(id); }
function enableButton(id, enable) { ZR.api.enableButton(id, enable); }
function setText(id, text) { ZR.api.setText(id, text); }
function appendText(id, text) { ZR.api.appendText(id, text); }
function showInputDlg(id, text) { ZR.api.showInputDlg(id, text); }
function showFrame(n) { ZR.api.showFrame(n); }
function onDiscoverResult(list) { ZR.api.onDiscoverResult(list); }
function showConnectPanel(clientFrame, details) { ZR.api.showConnectPanel(clientFrame, details); }
